// The arithmetic of CPU snapshots, the same on every platform.
#include "common/platform/cpu_times.h"

#include <algorithm>

namespace pv {

CpuUse CpuUseBetween(const CpuSnapshot& before, const CpuSnapshot& after) {
  CpuUse use;
  use.wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(after.at - before.at).count();
  use.processNs = std::max<std::int64_t>(0, after.processNs - before.processNs);
  for (const auto& [id, ns] : after.threads) {
    auto earlier = before.threads.find(id);
    std::int64_t used = ns - (earlier == before.threads.end() ? 0 : earlier->second);
    use.busiestThreadNs = std::max(use.busiestThreadNs, used);
  }
  return use;
}

double BusiestThreadShare(const CpuUse& use) {
  return use.wallNs > 0 ? static_cast<double>(use.busiestThreadNs) / static_cast<double>(use.wallNs) : 0.0;
}

}  // namespace pv
