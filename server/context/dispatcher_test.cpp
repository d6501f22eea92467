// The dispatcher: order within a lane, lanes side by side within the bound, stop.
#include "server/context/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace pv::server {
namespace {

using namespace std::chrono_literals;

// Runs real worker threads and observes them through atomics, promises and a map under a mutex.
// Overlap is measured by a count of the tasks now inside and its peak; where a test needs a lane
// to stay busy, a task blocks on a shared future until released. Tasks capture locals that are
// destroyed before the dispatcher, so WaitIdle or a joined Stop has to come before a test ends.
TEST(Dispatcher, KeepsTheOrderOfALaneAndRunsLanesSideBySideWithinTheBound) {
  Dispatcher d(4);
  std::mutex mu;
  std::map<std::string, std::vector<int>> order;
  std::atomic<int> now{0}, peak{0};
  for (int i = 0; i < 20; ++i) {
    for (const char* lane : {"1", "2", "3", "4", "5", "6"}) {
      ASSERT_TRUE(d.Submit(lane, [&, lane, i] {
        const int n = ++now;
        // A failed exchange reloads p: with n = 3, if another task has just stored 4, p becomes 4
        // and the loop ends without lowering the peak.
        for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
        }
        std::this_thread::sleep_for(1ms);
        {
          std::lock_guard lock(mu);
          order[lane].push_back(i);
        }
        --now;
      }));
    }
  }
  d.WaitIdle();
  for (const auto& [lane, seen] : order) {
    ASSERT_EQ(seen.size(), 20u) << lane;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], i) << lane;
  }
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 2);  // six lanes of work never ran one at a time
  EXPECT_LE(d.Threads(), 4u);
}

TEST(Dispatcher, TheBoundSetAtStartHolds) {
  Dispatcher d;
  d.SetWorkers(2);
  EXPECT_EQ(d.Workers(), 2u);
  std::atomic<int> now{0}, peak{0};
  for (int i = 0; i < 12; ++i) {
    // Every task gets a lane of its own, so only the worker bound can hold them back.
    ASSERT_TRUE(d.Submit(std::to_string(i), [&] {
      const int n = ++now;
      for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
      }
      std::this_thread::sleep_for(2ms);
      --now;
    }));
  }
  d.WaitIdle();
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(d.Threads(), 2u);
  d.SetWorkers(0);
  EXPECT_EQ(d.Workers(), 1u) << "never below one worker";
}

TEST(Dispatcher, ASlowLaneHoldsUpNoOther) {
  Dispatcher d(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(d.Submit("silent", [released] { released.wait(); }));
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(d.Submit("busy", [&] { ++done; }));
  // WaitIdle would never return here, as the silent task still runs; the polling gives up after
  // 500 rounds.
  for (int i = 0; i < 500 && done < 10; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(done.load(), 10);
  release.set_value();
  d.WaitIdle();
}

TEST(Dispatcher, StopDropsQueuedWorkWaitsForRunningAndRefusesMore) {
  Dispatcher d(1);
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false}, dropped{false};
  ASSERT_TRUE(d.Submit("a", [&, released] {
    started.set_value();
    released.wait();
    finished = true;
  }));
  ASSERT_TRUE(d.Submit("a", [&] { dropped = true; }));
  // Until the first task has started, both could still count as queued.
  started.get_future().wait();
  EXPECT_EQ(d.Queued(), 1u);
  EXPECT_EQ(d.Running(), 1u);
  // Stop joins the worker, which waits for the release below, so calling it on this thread would
  // deadlock.
  std::thread stopper([&] { d.Stop(); });
  std::this_thread::sleep_for(20ms);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(dropped);
  EXPECT_FALSE(d.Submit("a", [] {}));
  d.WaitIdle();  // returns at once once stopped
}

}  // namespace
}  // namespace pv::server
