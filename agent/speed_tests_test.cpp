// The agent's speed test: the request, the download task and the result record.
#include "agent/speed_tests.h"

#include <gtest/gtest.h>

namespace pv::agent {
namespace {

using namespace std::chrono_literals;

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
