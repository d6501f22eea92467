// Schedule thresholds: their texts and the degraded rule.
#include "server/jobs/thresholds.h"

#include <gtest/gtest.h>

#include "server/jobs/schedules.h"

namespace pv::server {
namespace {

// Checks the threshold texts and the degraded rule from outside, through the public functions
// alone. A table runs ParseThresholds over accepted and refused texts and compares the start of
// each refusal. The degraded test then feeds job records to DegradedText and compares whole
// sentences, so wording, rounding and the order RTT, loss, throughput are fixed too. The last test
// covers stored schedules, where a text that does not read is dropped instead of refused.
TEST(Thresholds, TextsAndTheirRules) {
  struct Case {
    std::string rtt, loss, speed;
    bool ok;
    std::string error;  // the start of the refusal
  };
  // Limits are read in the order RTT, loss, throughput, and the first refusal wins. In the second
  // row " 20 " is trimmed and a loss of 0 is allowed, so the refusal comes from "1e3": fixed
  // format stops at the "e" and leaves text over.
  const Case cases[] = {
      {"", "", "", true, ""},
      {" 20 ", "0", "1e3", false, "Invalid minimum throughput 1e3"},
      {"20.5", "99.9", "100000000", true, ""},
      {"0", "", "", false, "Invalid maximum RTT 0: a number above 0"},
      {"-3", "", "", false, "Invalid maximum RTT -3"},
      {"fast", "", "", false, "Invalid maximum RTT fast"},
      {"", "100", "", false, "Invalid maximum loss 100: a percentage from 0 to below 100"},
      {"", "-1", "", false, "Invalid maximum loss -1"},
      {"", "nan", "", false, "Invalid maximum loss nan"},
      {"", "", "0", false, "Invalid minimum throughput 0"},
      {"600001", "", "", false, "Invalid maximum RTT 600001"},
  };
  for (const Case& c : cases) {
    Result<Thresholds> t = ParseThresholds(c.rtt, c.loss, c.speed);
    EXPECT_EQ(t.ok(), c.ok) << c.rtt << "|" << c.loss << "|" << c.speed;
    if (!t.ok()) {
      // rfind from position 0 matches only at the start, so the rows may leave out the rest of the
      // message.
      EXPECT_EQ(t.message().rfind(c.error, 0), 0u) << t.message();
      EXPECT_EQ(t.error().kind, ErrorKind::kInvalid);
    }
  }
  Result<Thresholds> t = ParseThresholds("20.5", "0", "");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->maxRttMs, 20.5);
  EXPECT_EQ(t->maxLossPercent, 0.0);
  EXPECT_FALSE(t->minBitsPerSecond);
}

// The steps change one ping record in place, so each expectation also depends on the fields left
// by the steps before it.
TEST(Thresholds, DegradedOnlyPastALimitAndNeverWhenFailed) {
  JobInfo ping;
  ping.Type = "ping";
  ping.Status = "success";
  ping.RTT = "25.1 ms";
  ping.Loss = "5.000";
  Thresholds t{20.0, 2.0, std::nullopt};
  EXPECT_EQ(DegradedText(ping, t), "RTT 25.1 ms above 20 ms; loss 5.000 % above 2 %");
  ping.Resolution = "1 µs";
  ping.RTT = "25.12345 ms";
  EXPECT_EQ(DegradedText(ping, t), "RTT 25.123 ms above 20 ms; loss 5.000 % above 2 %");
  // The step decides only the digits shown: 25.12345 is still what is compared with 20, and it is
  // written as "25".
  ping.Resolution = "1 ms";
  EXPECT_EQ(DegradedText(ping, t), "RTT 25 ms above 20 ms; loss 5.000 % above 2 %");
  ping.RTT = "20 ms";  // at the limit is not past it
  EXPECT_EQ(DegradedText(ping, t), "loss 5.000 % above 2 %");
  ping.Loss = "";  // a single probe has no loss to judge
  EXPECT_EQ(DegradedText(ping, t), "");
  // A maximum of 0 is a set limit, unlike nullopt: 0.000 does not pass it, 0.100 does.
  ping.Loss = "0.000";
  EXPECT_EQ(DegradedText(ping, Thresholds{std::nullopt, 0.0, std::nullopt}), "");
  ping.Loss = "0.100";
  EXPECT_EQ(DegradedText(ping, Thresholds{std::nullopt, 0.0, std::nullopt}), "loss 0.100 % above 0 %");
  ping.Status = "failed";
  ping.RTT = "N/A";
  EXPECT_EQ(DegradedText(ping, t), "");

  JobInfo connect;
  connect.Type = "connect";
  connect.Status = "success";
  connect.RTT = "0 ms";  // whole milliseconds, cut down
  connect.ConnectUs = "412";
  connect.Resolution = "1 µs";
  // 412 µs replaces the stored "0 ms" and becomes 0.412 ms, which is above 0.3 but not above 0.5.
  EXPECT_EQ(DegradedText(connect, Thresholds{0.3, std::nullopt, std::nullopt}), "RTT 0.412 ms above 0.3 ms");
  EXPECT_EQ(DegradedText(connect, Thresholds{0.5, std::nullopt, std::nullopt}), "");

  JobInfo speed;
  speed.Type = "speed";
  speed.Status = "success";
  speed.RTT = "3 ms";
  speed.Speed = "8.0 Mbps";
  EXPECT_EQ(DegradedText(speed, Thresholds{std::nullopt, std::nullopt, 1e8}), "throughput 8.0 Mbps below 100 Mbps");
  // 8.0 Mbps is exactly 8e6 bits per second, and a value equal to the minimum is not below it.
  EXPECT_EQ(DegradedText(speed, Thresholds{std::nullopt, std::nullopt, 8e6}), "");
  speed.Speed = "Unknown";
  EXPECT_EQ(DegradedText(speed, Thresholds{std::nullopt, std::nullopt, 1e8}), "");
  EXPECT_EQ(DegradedText(speed, Thresholds{}), "");
}

// ThresholdsOf parses each text with the other two empty, so "lots" costs the schedule its loss
// limit only.
TEST(Thresholds, OfAStoredScheduleSkipsTextsThatDoNotRead) {
  Schedule s;
  s.MaxRTT = "50";
  s.MaxLoss = "lots";
  s.MinSpeed = "2500000";
  const Thresholds t = ThresholdsOf(s);
  EXPECT_EQ(t.maxRttMs, 50.0);
  EXPECT_FALSE(t.maxLossPercent);
  EXPECT_EQ(t.minBitsPerSecond, 2.5e6);
  // Two divisions by 1000 turn 2.5e6 into 2.5 and move the unit from bps to Mbps; 800 is below
  // 1000 and keeps bps.
  EXPECT_EQ(BitsPerSecondText(2.5e6), "2.5 Mbps");
  EXPECT_EQ(BitsPerSecondText(800), "800 bps");
}

}  // namespace
}  // namespace pv::server
