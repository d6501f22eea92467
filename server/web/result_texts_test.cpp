// Result values for people: cell states, significant digits, decimal units and ages.
#include "server/web/result_texts.h"

#include <gtest/gtest.h>

namespace pv::server {
namespace {

TEST(ResultTexts, CellStates) {
  PairLatest ping;
  ping.kind = JobKind::kPing;
  ping.latest.outcome = JobOutcome::kSuccess;
  PairLatest failed = ping;
  failed.latest.outcome = JobOutcome::kFailed;
  PairLatest speedFailed = failed;
  speedFailed.kind = JobKind::kSpeed;
  EXPECT_EQ(CellState(nullptr), "none");
  EXPECT_EQ(CellState(&ping), "up");
  EXPECT_EQ(CellState(&failed), "down");
  EXPECT_EQ(CellState(&speedFailed), "down");  // every failed test is down, its reason says why
}

TEST(ResultTexts, ValuesInOneDecimalSystem) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {RttText(0.076515), "0.0765 ms"},
      {RttText(4.5234), "4.52 ms"},
      {RttText(35.04), "35.0 ms"},
      {RttText(120.6), "121 ms"},
      {RttText(1234.4), "1234 ms"},
      {RttText(9.996), "10.0 ms"},  // rounding carries into the next digit
      {RttText(0), "0 ms"},
      // A connect time is whole milliseconds cut down by the agent: 0 means under one.
      {RttText(JobKind::kConnect, 0), "< 1 ms"},
      {RttText(JobKind::kConnect, 3), "3 ms"},
      {RttText(JobKind::kPing, 3), "3.00 ms"},
      {RttText(JobKind::kSpeed, 30), "30 ms"},
      // The records keep one decimal of a throughput: never more than that.
      {ThroughputText(941.2e6), "941 Mbps"},
      {ThroughputText(12.4e9), "12.4 Gbps"},
      {ThroughputText(8e6), "8.0 Mbps"},
      {ThroughputText(20400e6), "20.4 Gbps"},
      {ThroughputText(992), "992 bps"},
      {ThroughputText(0), "0 bps"},
      // Sizes in powers of 1000: the record's 1.2 "GB" (binary) is 1.29e9 bytes.
      {SizeText(1.2 * 1024 * 1024 * 1024), "1.3 GB"},
      {SizeText(561.0 * 1024 * 1024), "588 MB"},
      {SizeText(512), "512 B"},
      {Significant(0.000123456, 3, 6), "0.000123"},
      {Significant(0.000123456, 3, 4), "0.0001"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_STREQ(ThroughputUnit(20.4e9).name, "Gbps");
  EXPECT_STREQ(ThroughputUnit(999e6).name, "Mbps");
}

TEST(ResultTexts, StreamsAndCpu) {
  JobInfo job{.StreamBps = "2410000000,938000000", .FetchThreadUs = "970000", .FetchWallUs = "1000000"};
  EXPECT_EQ(StreamsText(job), "2 streams: 2.4 Gbps, 938 Mbps");
  EXPECT_EQ(CpuText(job), "Busiest thread, share of a core: fetching agent 97\u00a0%, sending agent not reported");
  job.SendThreadUs = "450000";
  job.SendWallUs = "1000000";
  EXPECT_EQ(CpuText(job), "Busiest thread, share of a core: fetching agent 97\u00a0%, sending agent 45\u00a0%");
  EXPECT_EQ(StreamsText(JobInfo{.StreamBps = "5"}), "1 stream: 5 bps");
  EXPECT_EQ(StreamsText(JobInfo{}), "");
  EXPECT_EQ(CpuText(JobInfo{}), "");
}

TEST(ResultTexts, Ages) {
  for (auto [seconds, text] : {std::pair{0.0, "just now"}, {59.9, "just now"}, {60.0, "1 min ago"},
                               {3599.0, "59 min ago"}, {3600.0, "1 h ago"}, {86400.0 * 3, "3 d ago"}}) {
    EXPECT_EQ(AgeText(seconds), text) << seconds;
  }
}

}  // namespace
}  // namespace pv::server
