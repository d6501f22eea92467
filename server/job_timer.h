// The 15-second job timer: calls the job processor on every tick, holding at most one tick while
// a run goes on, so that runs never overlap and the rhythm stays that of the timer's start.
#pragma once

#include <chrono>
#include <functional>

#include "common/base/result.h"

namespace pv::server {

inline constexpr std::chrono::seconds kJobTimerInterval{15};

// The clock the loop runs on; tests give it a virtual one.
struct TimerClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleepUntil;
};

// Runs the tick loop on the calling thread: ticks fall at start + k * interval (k = 1, 2, ...).
// Each tick runs `job`; an error logs "Failed to Process Pending Jobs". Ticks that fall during a
// run: the first is held and run as soon as the run ends, the rest are dropped. Returns after
// `maxRuns` runs, or never when it is 0.
void RunJobTicks(const TimerClock& clock, std::chrono::steady_clock::duration interval,
                 const std::function<Status()>& job, std::size_t maxRuns = 0);

// Starts the loop on a thread of its own over the steady clock, for the life of the process.
void StartJobTimer(std::function<Status()> job, std::chrono::steady_clock::duration interval = kJobTimerInterval);

}  // namespace pv::server
