// The job timer's tick loop.
#include "server/job_timer.h"

#include <thread>

#include "common/base/process_log.h"

namespace pv::server {

void RunJobTicks(const TimerClock& clock, std::chrono::steady_clock::duration interval,
                 const std::function<Status()>& job, std::size_t maxRuns) {
  const auto start = clock.now();
  std::int64_t tick = 1;  // the tick the next run belongs to
  std::size_t runs = 0;
  for (;;) {
    clock.sleepUntil(start + tick * interval);
    for (;;) {
      if (!job().ok()) Log("Failed to Process Pending Jobs");
      if (maxRuns != 0 && ++runs >= maxRuns) return;
      // The last tick that fell due by now; if it is later than the one just served, one tick
      // was held (run it now) and any others were dropped.
      std::int64_t due = (clock.now() - start) / interval;
      if (due <= tick) break;
      tick = due;
    }
    ++tick;
  }
}

void StartJobTimer(std::function<Status()> job, std::chrono::steady_clock::duration interval) {
  std::thread([job = std::move(job), interval] {
    TimerClock clock{[] { return std::chrono::steady_clock::now(); },
                     [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }};
    RunJobTicks(clock, interval, job);
  }).detach();
}

}  // namespace pv::server
