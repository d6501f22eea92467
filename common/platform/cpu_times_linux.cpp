// CPU times on Linux: the process clock, and each thread's clock named by its id under
// /proc/self/task (the kernel's per-thread CPU clock id, as pthread_getcpuclockid makes it).
#include <dirent.h>
#include <time.h>

#include <cstdlib>

#include "common/platform/cpu_times.h"

namespace pv {
namespace {

std::int64_t clockNs(clockid_t clock, bool& ok) {
  timespec ts{};
  ok = clock_gettime(clock, &ts) == 0;
  return ok ? static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec : 0;
}

// The kernel's CPU clock of thread `tid` of this process: per thread (4), scheduler time (2).
clockid_t threadClock(long tid) { return static_cast<clockid_t>((~static_cast<unsigned long>(tid) << 3) | 6); }

}  // namespace

std::int64_t ProcessCpuNs() {
  bool ok = false;
  return clockNs(CLOCK_PROCESS_CPUTIME_ID, ok);
}

std::int64_t ThisThreadCpuNs() {
  bool ok = false;
  return clockNs(CLOCK_THREAD_CPUTIME_ID, ok);
}

CpuSnapshot TakeCpuSnapshot() {
  CpuSnapshot s;
  s.at = std::chrono::steady_clock::now();
  bool ok = false;
  s.processNs = ProcessCpuNs();
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* e = readdir(tasks)) {
      char* end = nullptr;
      long tid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || tid <= 0) continue;
      std::int64_t ns = clockNs(threadClock(tid), ok);
      if (ok) s.threads[static_cast<std::uint64_t>(tid)] = ns;
    }
    closedir(tasks);
  }
  return s;
}

}  // namespace pv
