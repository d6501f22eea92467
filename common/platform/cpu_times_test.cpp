// CPU snapshots: the arithmetic between two, and a real busy thread seen as the busiest.
#include "common/platform/cpu_times.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pv {
namespace {

using namespace std::chrono_literals;

TEST(CpuTimes, UseBetweenSnapshots) {
  CpuSnapshot a, b;
  b.at = a.at + 2s;
  a.processNs = 1'000;
  b.processNs = 1'500'001'000;
  a.threads = {{1, 100}, {2, 500}, {3, 900}};
  // 1 used 0.4 s; 2 ended; 3 used nothing; 4 was born and used 1.1 s.
  b.threads = {{1, 400'000'100}, {3, 900}, {4, 1'100'000'000}};
  CpuUse use = CpuUseBetween(a, b);
  EXPECT_EQ(use.wallNs, 2'000'000'000);
  EXPECT_EQ(use.processNs, 1'500'000'000);
  EXPECT_EQ(use.busiestThreadNs, 1'100'000'000);
  EXPECT_DOUBLE_EQ(BusiestThreadShare(use), 0.55);
  EXPECT_EQ(BusiestThreadShare(CpuUse{}), 0.0);
  EXPECT_FALSE(use.busiestSwitches) << "no switch counts in the snapshots";

  // The busiest thread's switches: 4 was born in between, so it counts from 0; 1's do not matter.
  a.switches = {{1, {10, 10}}};
  b.switches = {{1, {500, 20}}, {4, {30, 700}}};
  use = CpuUseBetween(a, b);
  ASSERT_TRUE(use.busiestSwitches);
  EXPECT_EQ(use.busiestSwitches->voluntary, 30);
  EXPECT_EQ(use.busiestSwitches->involuntary, 700);
  b.threads[1] = 2'000'000'000;  // now 1 is the busiest
  use = CpuUseBetween(a, b);
  ASSERT_TRUE(use.busiestSwitches);
  EXPECT_EQ(use.busiestSwitches->voluntary, 490);
  EXPECT_EQ(use.busiestSwitches->involuntary, 10);
  EXPECT_FALSE(SwitchesBetween(std::nullopt, ThreadSwitches{1, 1}));
}

TEST(CpuTimes, ABusyThreadIsTheBusiest) {
  CpuSnapshot before = TakeCpuSnapshot();
  EXPECT_FALSE(before.threads.empty());
  std::atomic<std::int64_t> sink{0};
  std::atomic<bool> spun{false}, read{false};
  std::int64_t ownNs = 0;
  std::optional<ThreadSwitches> ownSwitches;
  std::thread busy([&] {
    // Spins until the process has used 150 ms of CPU since `before`, nearly all of it here, then
    // stays alive (idle) until the snapshot after has been read.
    while (ProcessCpuNs() - before.processNs < 150'000'000)
      for (int i = 0; i < 100000; ++i) sink.fetch_add(i, std::memory_order_relaxed);
    ownNs = ThisThreadCpuNs();
    ownSwitches = ThisThreadSwitches();
    spun = true;
    while (!read) std::this_thread::sleep_for(1ms);
  });
  while (!spun) std::this_thread::sleep_for(1ms);
  CpuSnapshot after = TakeCpuSnapshot();
  read = true;
  busy.join();
  CpuUse use = CpuUseBetween(before, after);
  EXPECT_GE(ownNs, 100'000'000);
  EXPECT_GE(use.busiestThreadNs, ownNs);
  EXPECT_GE(use.processNs, 150'000'000);
  EXPECT_GE(use.busiestThreadNs, 100'000'000);
  EXPECT_LE(use.busiestThreadNs, use.processNs);
  EXPECT_GT(use.wallNs, 0);
  // Where switches are counted, the busiest's are the busy thread's: born after `before`, its
  // counts in `after` are its whole life's, at least what it read of its own when it had spun.
  if (ownSwitches) {
    ASSERT_TRUE(use.busiestSwitches);
    EXPECT_GE(use.busiestSwitches->voluntary, ownSwitches->voluntary);
    EXPECT_GE(use.busiestSwitches->involuntary, ownSwitches->involuntary);
  } else {
    EXPECT_FALSE(use.busiestSwitches);
  }
}

}  // namespace
}  // namespace pv
