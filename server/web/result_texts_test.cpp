// The result pages' texts: cell states, values and ages.
#include "server/web/result_pages.h"

#include <gtest/gtest.h>

namespace pv::server {
namespace {

TEST(ResultPages, CellStatesAndTexts) {
  PairLatest ping;
  ping.kind = JobKind::kPing;
  ping.latest.outcome = JobOutcome::kSuccess;
  PairLatest pingFailed = ping;
  pingFailed.latest.outcome = JobOutcome::kFailed;
  PairLatest speedFailed = pingFailed;
  speedFailed.kind = JobKind::kSpeed;
  PairLatest odd = ping;
  odd.latest.outcome = JobOutcome::kOther;
  EXPECT_EQ(CellState(nullptr), "none");
  EXPECT_EQ(CellState(&ping), "up");
  EXPECT_EQ(CellState(&pingFailed), "down");
  EXPECT_EQ(CellState(&speedFailed), "failed");
  EXPECT_EQ(CellState(&odd), "failed");

  EXPECT_EQ(RttText(4.5234), "4.52 ms");
  EXPECT_EQ(RttText(35.04), "35.0 ms");
  EXPECT_EQ(RttText(120.6), "121 ms");
  EXPECT_EQ(ThroughputText(8e6), "8.0 Mbps");
  for (auto [seconds, text] : {std::pair{0.0, "just now"}, {59.9, "just now"}, {60.0, "1 min ago"},
                               {3599.0, "59 min ago"}, {3600.0, "1 h ago"}, {86400.0 * 3, "3 d ago"}}) {
    EXPECT_EQ(AgeText(seconds), text) << seconds;
  }
}

}  // namespace
}  // namespace pv::server
