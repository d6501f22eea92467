// The arithmetic of CPU snapshots, the same on every platform.
#include "common/platform/cpu_times.h"

#include <algorithm>

namespace pv {

// Turns two readings of growing counters into the use between them. CpuUseBetween walks the later
// snapshot for the thread whose time grew most, then has SwitchesBetween subtract that thread's
// switch counts; BusiestThreadShare sets the thread's time against the wall time. A counter that
// appears to go backwards gives 0, not a negative use.
std::optional<ThreadSwitches> SwitchesBetween(const std::optional<ThreadSwitches>& before,
                                              const std::optional<ThreadSwitches>& after) {
  if (!before || !after) return std::nullopt;
  return ThreadSwitches{std::max<std::int64_t>(0, after->voluntary - before->voluntary),
                        std::max<std::int64_t>(0, after->involuntary - before->involuntary)};
}

CpuUse CpuUseBetween(const CpuSnapshot& before, const CpuSnapshot& after) {
  CpuUse use;
  use.wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(after.at - before.at).count();
  use.processNs = std::max<std::int64_t>(0, after.processNs - before.processNs);
  std::optional<std::uint64_t> busiest;
  for (const auto& [id, ns] : after.threads) {
    auto earlier = before.threads.find(id);
    std::int64_t used = ns - (earlier == before.threads.end() ? 0 : earlier->second);
    // Must run before the max below, which raises busiestThreadNs to this thread's use. The
    // !busiest test picks a thread even when none used any time.
    if (!busiest || used > use.busiestThreadNs) busiest = id;
    use.busiestThreadNs = std::max(use.busiestThreadNs, used);
  }
  if (busiest) {
    auto now = after.switches.find(*busiest);
    if (now != after.switches.end()) {
      auto earlier = before.switches.find(*busiest);  // a thread born in between counts from 0
      use.busiestSwitches = SwitchesBetween(earlier == before.switches.end() ? ThreadSwitches{} : earlier->second,
                                            now->second);
    }
  }
  return use;
}

double BusiestThreadShare(const CpuUse& use) {
  // For example, 1.1 s of thread time in 2 s of wall time gives 0.55.
  return use.wallNs > 0 ? static_cast<double>(use.busiestThreadNs) / static_cast<double>(use.wallNs) : 0.0;
}

}  // namespace pv
