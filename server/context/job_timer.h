// The 15-second job timer: calls the job processor on every tick, holding at most one tick while
// a run goes on, so that runs never overlap and the rhythm stays that of the timer's start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace pv::server {

inline constexpr std::chrono::seconds kJobTimerInterval{15};

// How a wait of the loop ended.
enum class TimerWake {
  kDue,      // the time waited for has come
  kRunNow,   // an extra run was asked for (JobTimer::RunNow)
  kStopped,  // the loop must end
};

// The clock the loop runs on; tests give it a virtual one.
struct TimerClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<TimerWake(std::chrono::steady_clock::time_point)> sleepUntil;
};

// Runs the tick loop on the calling thread: ticks fall at start + k * interval (k = 1, 2, ...).
// Each tick runs `job`. Ticks that fall during a run: the first is held and run as soon as the
// run ends, the rest are dropped. A wake for an extra run runs `job` at once and leaves the
// rhythm as it was. Returns when a wait reports kStopped, or after `maxRuns` runs (never when it
// is 0).
void RunJobTicks(const TimerClock& clock, std::chrono::steady_clock::duration interval,
                 const std::function<void()>& job, std::size_t maxRuns = 0);

// The loop on a thread of its own over the steady clock, which can be stopped. Thread-safe.
class JobTimer {
 public:
  JobTimer() = default;
  JobTimer(const JobTimer&) = delete;
  JobTimer& operator=(const JobTimer&) = delete;
  ~JobTimer();  // Stop()

  // Starts the loop; a second call while it runs does nothing.
  void Start(std::chrono::steady_clock::duration interval, std::function<void()> job);

  // Asks for one run at once, outside the rhythm (operators: SIGUSR1; tests instead of waiting
  // for a tick). Runs after the run in progress when there is one; several requests made
  // meanwhile give one run.
  void RunNow();

  // Ends the loop: waits for a run in progress, then joins the thread. Idempotent.
  void Stop();

 private:
  TimerWake sleepUntil(std::chrono::steady_clock::time_point t);

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;    // guarded by mu_
  bool runNow_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace pv::server
