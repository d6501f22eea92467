#include "agent/speed_tests.h"

#include <gtest/gtest.h>

namespace pv::agent {
namespace {

using namespace std::chrono_literals;

SpeedTestStruct record(std::string uuid, SpeedClock::time_point created) {
  SpeedTestStruct t;
  t.uuid = std::move(uuid);
  t.state = "pending";
  t.created = created;
  return t;
}

TEST(SpeedTests, StaleRecordIsAnsweredOnceMoreThenGone) {
  auto now = SpeedClock::now();
  std::vector<SpeedTestStruct> list = {record("old", now - 300s), record("stale", now - 121s),
                                       record("fresh", now - 5s)};
  auto first = findAndSweep(list, "stale", now);
  ASSERT_TRUE(first.has_value());  // an older stale record ahead of it does not hide it
  EXPECT_EQ(first->uuid, "stale");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uuid, "fresh");
  EXPECT_FALSE(findAndSweep(list, "stale", now).has_value());
  EXPECT_TRUE(findAndSweep(list, "fresh", now).has_value());
}

TEST(SpeedTests, SweepKeepsRecordsWithinRetention) {
  auto now = SpeedClock::now();
  std::vector<SpeedTestStruct> list = {record("a", now - 120s), record("b", now - 121s), record("c", now)};
  sweepStale(list, now);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uuid, "a");
  EXPECT_EQ(list[1].uuid, "c");
}

TEST(SpeedTests, TestDataSecondsRules) {
  struct Case {
    std::string query;
    std::int64_t seconds;
  } cases[] = {
      {"", 1},           {"seconds=", 1},      {"seconds=abc", 1},  {"seconds=5", 5},
      {"seconds=%2B7", 7}, {"seconds=+7", 1} /* "+" in a query is a blank */, {"seconds=-2", -2},   {"seconds=0", 0},    {"seconds=5x", 1},
      {"seconds=+-5", 1}, {"seconds=99999999999999999999", 1},       {"seconds=9223372036854775807", INT64_MAX},
      {"seconds=3&seconds=9", 3},             {"other=4", 1},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.rawQuery = c.query;
    EXPECT_EQ(TestDataSeconds(r), c.seconds) << c.query;
  }
}

TEST(SpeedTests, ResultItemsFromADownload) {
  DownloadOutcome o;
  o.answered = true;
  o.status = 200;
  o.bytes = 5 * 1024 * 1024 + 100;
  o.headersAfter = 3ms + 900us;
  o.endedAfter = 2000ms;
  auto items = SpeedResults(o);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].type, "RTT");
  EXPECT_EQ(items[0].value, "3");
  EXPECT_EQ(items[1].type, "Throughput");
  EXPECT_EQ(items[1].unit, "Bps");
  EXPECT_EQ(items[1].value, std::to_string((o.bytes / 2000) * 8000));
  EXPECT_EQ(items[2].type, "Data Size");
  EXPECT_EQ(items[2].unit, "KB");
  EXPECT_EQ(items[2].value, "5120");
  for (const auto& i : items) EXPECT_EQ(i.status, "success");

  o.broken = true;
  for (const auto& i : SpeedResults(o)) EXPECT_EQ(i.status, "failed");
  o.broken = false;
  o.status = 401;  // a refusal is not a measurement
  for (const auto& i : SpeedResults(o)) EXPECT_EQ(i.status, "failed");

  DownloadOutcome instant;
  instant.answered = true;
  instant.status = 200;
  instant.bytes = 1024;
  EXPECT_EQ(SpeedResults(instant)[1].value, std::to_string(1024 * 8000));  // 0 ms counts as 1 ms
}

}  // namespace
}  // namespace pv::agent
