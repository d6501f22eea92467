// Tests of what a stored job gives the roll-ups.
#include "server/jobs/job_rollups.h"

#include <gtest/gtest.h>

namespace pv::server {
namespace {

// Hands RollupOfJob finished jobs built by hand and compares the failed flag, value and loss it
// returns. The helper fills the fields the cases share, so that each case sets just what it is
// about.
JobInfo final(std::string type, std::string status, std::string rtt) {
  JobInfo j;
  j.Type = std::move(type);
  j.State = j.Type == "speed" ? "complete" : "completed";
  j.Source = "1 (a)";
  j.Destination = "h";
  j.Port = "N/A";
  j.RTT = std::move(rtt);
  j.Speed = "N/A";
  j.Status = std::move(status);
  j.Updated = "2026-12-18T12:00:00Z";
  return j;
}

TEST(JobRollups, ValueAndLossOfEachKindOfResult) {
  JobInfo series = final("ping", "success", "12.5 ms");
  series.Count = "10";
  series.Loss = "20";
  JobInfo precise = final("connect", "success", "0 ms");
  // The microseconds take the place of a value already read from the RTT text: 412 / 1000 gives
  // 0.412 ms instead of 0.
  precise.ConnectUs = "412";
  JobInfo badLoss = final("ping", "success", "1 ms");
  // The text after the digits keeps this from being one whole number, so the loss stays at the 0
  // of a success.
  badLoss.Loss = "20 %";
  struct Case {
    const char* what;
    JobInfo job;
    std::optional<double> value;
    double loss;
  } cases[] = {
      {"one echo", final("ping", "success", "12.5 ms"), 12.5, 0},
      {"failed", final("ping", "failed", "N/A"), std::nullopt, 100},
      {"series", series, 12.5, 20},
      {"connect in µs", precise, 0.412, 0},
      {"loss that does not read", badLoss, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<JobRollup> r = RollupOfJob(c.job);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sample.failed, c.job.Status == "failed");
    EXPECT_EQ(r->sample.value.has_value(), c.value.has_value());
    if (c.value && r->sample.value) {
      EXPECT_DOUBLE_EQ(*r->sample.value, *c.value);
    }
    EXPECT_DOUBLE_EQ(r->sample.lossPercent, c.loss);
  }
}

}  // namespace
}  // namespace pv::server
