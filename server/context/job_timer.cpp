// The job timer's tick loop and its thread.
#include "server/context/job_timer.h"

namespace pv::server {

void RunJobTicks(const TimerClock& clock, std::chrono::steady_clock::duration interval,
                 const std::function<void()>& job, std::size_t maxRuns) {
  const auto start = clock.now();
  std::int64_t tick = 1;  // the tick the next run belongs to
  std::size_t runs = 0;
  auto ran = [&] { return maxRuns != 0 && ++runs >= maxRuns; };
  for (;;) {
    const TimerWake wake = clock.sleepUntil(start + tick * interval);
    if (wake == TimerWake::kStopped) return;
    if (wake == TimerWake::kRunNow) {
      job();
      if (ran()) return;
      continue;
    }
    for (;;) {
      job();
      if (ran()) return;
      // The last tick that fell due by now; if it is later than the one just served, one tick
      // was held (run it now) and any others were dropped.
      std::int64_t due = (clock.now() - start) / interval;
      if (due <= tick) break;
      tick = due;
    }
    ++tick;
  }
}

JobTimer::~JobTimer() { Stop(); }

void JobTimer::Start(std::chrono::steady_clock::duration interval, std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this, interval, job = std::move(job)] {
    TimerClock clock{[] { return std::chrono::steady_clock::now(); },
                     [this](std::chrono::steady_clock::time_point t) { return sleepUntil(t); }};
    RunJobTicks(clock, interval, job);
  });
}

TimerWake JobTimer::sleepUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock lock(mu_);
  wake_.wait_until(lock, t, [this] { return stop_ || runNow_; });
  if (stop_) return TimerWake::kStopped;
  if (runNow_) {
    runNow_ = false;
    return TimerWake::kRunNow;
  }
  return TimerWake::kDue;
}

void JobTimer::RunNow() {
  std::lock_guard lock(mu_);
  runNow_ = true;
  wake_.notify_all();
}

void JobTimer::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace pv::server
