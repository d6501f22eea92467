// The job timer's tick loop on a virtual clock, and the real timer's thread, extra runs and stop.
#include "server/context/job_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace pv::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A virtual clock: sleeping jumps to the wake-up time, a job moves time on by its duration.
struct VirtualTime {
  Clock::time_point now{};
  TimerClock clock() {
    return {[this] { return now; }, [this](Clock::time_point t) {
              if (t > now) now = t;
              return TimerWake::kDue;
            }};
  }
};

// Runs the loop with jobs of the given durations; returns each run's start, in seconds from
// the timer's start.
std::vector<double> runStarts(const std::vector<std::chrono::seconds>& durations) {
  VirtualTime vt;
  std::vector<double> starts;
  size_t i = 0;
  RunJobTicks(
      vt.clock(), 15s,
      [&] {
        starts.push_back(std::chrono::duration<double>(vt.now - Clock::time_point{}).count());
        vt.now += durations[i++];
      },
      durations.size());
  return starts;
}

TEST(JobTimer, HoldsOneTickWhileARunGoesOnAndKeepsTheRhythm) {
  // The first run takes 40 s: the tick at 30 is held and run at once at 55, the one at 45 is
  // dropped, and the rhythm of the start resumes at 60.
  EXPECT_EQ(runStarts({40s, 0s, 0s, 0s}), (std::vector<double>{15, 55, 60, 75}));
  // A run that ends exactly on a tick takes that tick at once.
  EXPECT_EQ(runStarts({15s, 1s, 0s}), (std::vector<double>{15, 30, 45}));
  // Fast runs follow the rhythm.
  EXPECT_EQ(runStarts({1s, 1s, 1s}), (std::vector<double>{15, 30, 45}));
  // A held run that is itself slow holds the next tick again.
  EXPECT_EQ(runStarts({20s, 20s, 0s}), (std::vector<double>{15, 35, 55}));
}

TEST(JobTimer, AnExtraRunLeavesTheRhythmAsItWas) {
  // Wakes: due at 15, an extra run asked for at 20, then due again at 30.
  VirtualTime vt;
  std::vector<TimerWake> wakes{TimerWake::kDue, TimerWake::kRunNow, TimerWake::kDue, TimerWake::kStopped};
  std::vector<Clock::time_point> waitedFor;
  std::size_t w = 0;
  TimerClock clock{[&] { return vt.now; }, [&](Clock::time_point t) {
                     waitedFor.push_back(t);
                     const TimerWake wake = wakes[w++];
                     vt.now = wake == TimerWake::kRunNow ? Clock::time_point{} + 20s : t;
                     return wake;
                   }};
  std::vector<double> starts;
  RunJobTicks(clock, 15s, [&] { starts.push_back(std::chrono::duration<double>(vt.now - Clock::time_point{}).count()); });
  EXPECT_EQ(starts, (std::vector<double>{15, 20, 30}));
  // After the extra run the loop waits for the tick at 30 again; it ends at the stop.
  ASSERT_EQ(waitedFor.size(), 4u);
  EXPECT_EQ(waitedFor[1], waitedFor[2]);
}

TEST(JobTimer, RealTimerTicksRunsNowAndStops) {
  std::atomic<int> runs{0};
  {
    JobTimer timer;
    timer.Start(20ms, [&] { ++runs; });
    auto deadline = Clock::now() + 5s;
    while (runs < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(runs.load(), 3);
    timer.Stop();
    const int stopped = runs;
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(runs.load(), stopped);  // no run after Stop returned
  }
  // A timer with a long interval runs only when asked to.
  runs = 0;
  JobTimer slow;
  slow.Start(1h, [&] { ++runs; });
  slow.RunNow();
  auto deadline = Clock::now() + 5s;
  while (runs < 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs.load(), 1);
  slow.Stop();  // returns at once although the next tick is an hour away
}

}  // namespace
}  // namespace pv::server
