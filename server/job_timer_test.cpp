#include "server/job_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/base/process_log.h"

namespace pv::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> gLogged;
void captureLog(std::string_view line) { gLogged.emplace_back(line); }

// A virtual clock: sleeping jumps to the wake-up time, a job moves time on by its duration.
struct VirtualTime {
  Clock::time_point now{};
  TimerClock clock() {
    return {[this] { return now; }, [this](Clock::time_point t) {
              if (t > now) now = t;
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
      [&]() -> Status {
        starts.push_back(std::chrono::duration<double>(vt.now - Clock::time_point{}).count());
        vt.now += durations[i++];
        return Status::Ok();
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

TEST(JobTimer, AFailedRunIsLoggedAndTheNextTickRunsAgain) {
  gLogged.clear();
  SetLogSinkForTest(captureLog);
  VirtualTime vt;
  int runs = 0;
  RunJobTicks(vt.clock(), 15s, [&]() -> Status { return ++runs == 1 ? Status(Error{"x"}) : Status::Ok(); }, 2);
  SetLogSinkForTest(nullptr);
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(gLogged.size(), 1u);
  EXPECT_NE(gLogged[0].find("Failed to Process Pending Jobs"), std::string::npos);
}

TEST(JobTimer, RealTimerTicksOnItsOwnThread) {
  // The timer runs for the life of the process, so it shares the count rather than borrowing it.
  auto runs = std::make_shared<std::atomic<int>>(0);
  StartJobTimer([runs] {
    ++*runs;
    return Status::Ok();
  }, 20ms);
  auto deadline = Clock::now() + 5s;
  while (*runs < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(runs->load(), 3);
}

}  // namespace
}  // namespace pv::server
