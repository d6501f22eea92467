// CPU times on Windows: the process's times, and each thread's, found through a snapshot of the
// system's threads; all in the system's 100 ns units.
#include <windows.h>
#include <tlhelp32.h>

#include "common/platform/cpu_times.h"

namespace pv {
namespace {

std::int64_t hundredNs(const FILETIME& t) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

std::int64_t ProcessCpuNs() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return (hundredNs(kernel) + hundredNs(user)) * 100;
}

std::int64_t ThisThreadCpuNs() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  return (hundredNs(kernel) + hundredNs(user)) * 100;
}

// Windows counts a thread's switches but not why they happened, so there are none to give.
std::optional<ThreadSwitches> ThisThreadSwitches() { return std::nullopt; }

CpuSnapshot TakeCpuSnapshot() {
  CpuSnapshot s;
  s.at = std::chrono::steady_clock::now();
  s.processNs = ProcessCpuNs();
  FILETIME created, exited, kernel, user;
  const DWORD self = GetCurrentProcessId();
  HANDLE all = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (all == INVALID_HANDLE_VALUE) return s;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(all, &entry); more; more = Thread32Next(all, &entry)) {
    if (entry.th32OwnerProcessID != self) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (!thread) continue;
    if (GetThreadTimes(thread, &created, &exited, &kernel, &user))
      s.threads[entry.th32ThreadID] = (hundredNs(kernel) + hundredNs(user)) * 100;
    CloseHandle(thread);
  }
  CloseHandle(all);
  return s;
}

}  // namespace pv
