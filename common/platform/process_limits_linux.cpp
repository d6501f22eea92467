// Linux (glibc) process limits: setrlimit, and mallopt / malloc_trim for the allocator.
#include "common/platform/process_limits.h"

#include <malloc.h>
#include <sys/resource.h>

#include <thread>

namespace pv {

std::uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // An unlimited hard limit cannot be the soft one; the kernel's ceiling for it is 2^20 by default.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && lim.rlim_max == RLIM_INFINITY) {
      raised.rlim_cur = 1 << 20;
      (void)::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

void LimitAllocatorPools() {
  // glibc's default is eight arenas per core, each keeping what its threads freed; one per core
  // keeps allocations of busy threads apart without that many pools.
  unsigned cores = std::thread::hardware_concurrency();
  ::mallopt(M_ARENA_MAX, static_cast<int>(cores == 0 ? 4 : cores));
}

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace pv
