// Back-off after failures: the windows a rule gives, their end, a success, forgetting and the
// bound on the table; every time is given, none waited for.
#include "server/context/failure_backoff.h"

#include <gtest/gtest.h>

namespace pv::server {
namespace {

using namespace std::chrono_literals;
using Clock = FailureTable::Clock;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(24 * 365 * 50);

TEST(FailureTable, WindowsDoubleAfterTheFreeFailuresUpToTheCap) {
  FailureTable table({3, 1s, 8s}, 900s, 100);
  struct Step {
    int failures;
    Clock::duration window;
  } steps[] = {{1, 0s}, {2, 0s}, {3, 0s}, {4, 1s}, {5, 2s}, {6, 4s}, {7, 8s}, {8, 8s}, {40, 8s}};
  int done = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.failures);
    for (; done < s.failures; ++done) table.Fail("10.0.0.1", t0);
    EXPECT_EQ(table.Remaining("10.0.0.1", t0), s.window);
    EXPECT_TRUE(table.HasFailures("10.0.0.1", t0));
  }
  EXPECT_EQ(table.Remaining("10.0.0.1", t0 + 3s), 5s);
  EXPECT_EQ(table.Remaining("10.0.0.1", t0 + 8s), 0s);
  EXPECT_EQ(table.Remaining("other", t0), 0s) << "keys are counted apart";
  EXPECT_FALSE(table.HasFailures("other", t0));
}

TEST(FailureTable, ASuccessClearsTheKey) {
  FailureTable table({1, 10s, 60s}, 900s, 100);
  table.Fail("admin", t0);
  table.Fail("admin", t0);
  ASSERT_EQ(table.Remaining("admin", t0), 10s);
  table.Clear("admin");
  EXPECT_EQ(table.Remaining("admin", t0), 0s);
  EXPECT_FALSE(table.HasFailures("admin", t0));
  table.Fail("admin", t0);
  EXPECT_EQ(table.Remaining("admin", t0), 0s) << "counting starts again";
}

TEST(FailureTable, ARecordIsForgottenAfterQuietTimeAndCountsAfresh) {
  FailureTable table({2, 1s, 60s}, 600s, 100);
  for (int i = 0; i < 4; ++i) table.Fail("a", t0);
  EXPECT_TRUE(table.HasFailures("a", t0 + 600s));
  EXPECT_FALSE(table.HasFailures("a", t0 + 601s));
  table.Fail("a", t0 + 601s);
  table.Fail("a", t0 + 601s);
  EXPECT_EQ(table.Remaining("a", t0 + 601s), 0s) << "the old failures no longer count";
  // The forget time is never shorter than the cap, so a window always runs out first.
  FailureTable shortMemory({0, 100s, 100s}, 10s, 100);
  shortMemory.Fail("b", t0);
  EXPECT_TRUE(shortMemory.HasFailures("b", t0 + 50s));
  EXPECT_EQ(shortMemory.Remaining("b", t0 + 50s), 50s);
}

TEST(FailureTable, TheTableStaysWithinItsBound) {
  FailureTable table({5, 1s, 60s}, 600s, 3);
  table.Fail("a", t0);
  table.Fail("b", t0 + 1s);
  table.Fail("c", t0 + 2s);
  table.Fail("a", t0 + 3s);  // "a" failed again: now "b" is the least recent
  table.Fail("d", t0 + 4s);
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_FALSE(table.HasFailures("b", t0 + 4s));
  for (const char* kept : {"a", "c", "d"}) EXPECT_TRUE(table.HasFailures(kept, t0 + 4s)) << kept;
  // Forgotten records make room before any other goes.
  table.Fail("e", t0 + 4s + 601s);
  EXPECT_EQ(table.Size(), 1u);
  // Many keys over time: the sweep keeps the table near what is still remembered.
  FailureTable big({5, 1s, 60s}, 600s, 100000);
  for (int i = 0; i < 5000; ++i) big.Fail("k" + std::to_string(i), t0 + std::chrono::seconds(i));
  EXPECT_LE(big.Size(), 661u);
}

TEST(FailureTable, AClockSetBackNeverGivesMoreThanTheCap) {
  FailureTable table({0, 60s, 60s}, 900s, 100);
  table.Fail("a", t0);
  EXPECT_EQ(table.Remaining("a", t0 - 24h), 60s);
  table.Fail("a", t0 - 24h);
  EXPECT_EQ(table.Remaining("a", t0 - 24h), 60s);
}

}  // namespace
}  // namespace pv::server
