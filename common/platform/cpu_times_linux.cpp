// CPU times on Linux: the process clock, and each thread's clock named by its id under
// /proc/self/task (the kernel's per-thread CPU clock id, as pthread_getcpuclockid makes it);
// each thread's context switches from its status file there, the caller's from getrusage.
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// The two switch counts of /proc/self/task/TID/status; nullopt when the file or a count is missing.
std::optional<ThreadSwitches> taskSwitches(long tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return std::nullopt;
  ThreadSwitches s;
  int found = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    long long n = 0;
    if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1) s.voluntary = n, found |= 1;
    else if (std::sscanf(line, "nonvoluntary_ctxt_switches: %lld", &n) == 1) s.involuntary = n, found |= 2;
  }
  std::fclose(f);
  if (found != 3) return std::nullopt;
  return s;
}

}  // namespace

std::optional<ThreadSwitches> ThisThreadSwitches() {
  rusage u{};
  if (getrusage(RUSAGE_THREAD, &u) != 0) return std::nullopt;
  return ThreadSwitches{u.ru_nvcsw, u.ru_nivcsw};
}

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
      if (!ok) continue;
      s.threads[static_cast<std::uint64_t>(tid)] = ns;
      if (std::optional<ThreadSwitches> sw = taskSwitches(tid)) s.switches[static_cast<std::uint64_t>(tid)] = *sw;
    }
    closedir(tasks);
  }
  return s;
}

}  // namespace pv
