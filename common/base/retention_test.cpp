// Records kept for a fixed time: the sweep and the find that sweeps.
#include "common/base/retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace pv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Kept {
  std::string uuid;
  Clock::time_point created;
};

constexpr std::chrono::seconds kRetention{120};

Kept record(std::string uuid, Clock::time_point created) { return {std::move(uuid), created}; }

TEST(Retention, StaleRecordIsAnsweredOnceMoreThenGone) {
  auto now = Clock::now();
  std::vector<Kept> list = {record("old", now - 300s), record("stale", now - 121s), record("fresh", now - 5s)};
  auto first = findAndSweep(list, "stale", now, kRetention);
  ASSERT_TRUE(first.has_value());  // an older stale record ahead of it does not hide it
  EXPECT_EQ(first->uuid, "stale");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uuid, "fresh");
  EXPECT_FALSE(findAndSweep(list, "stale", now, kRetention).has_value());
  EXPECT_TRUE(findAndSweep(list, "fresh", now, kRetention).has_value());
}

TEST(Retention, SweepKeepsRecordsWithinRetention) {
  auto now = Clock::now();
  std::vector<Kept> list = {record("a", now - 120s), record("b", now - 121s), record("c", now)};
  sweepStale(list, now, kRetention);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uuid, "a");
  EXPECT_EQ(list[1].uuid, "c");
}

}  // namespace
}  // namespace pv
