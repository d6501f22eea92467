// Tests of the series summary (loss and the mean deviation as iputils ping computes it) and of
// the short reasons of connect failures.
#include "common/net/probe_series.h"

#include <cmath>

#include <gtest/gtest.h>

namespace pv {
namespace {

using namespace std::chrono_literals;

// The deviation as iputils ping computes it: sqrt(mean(t²) − mean(t)²), in ms.
double iputilsMdevMs(const std::vector<double>& ms) {
  double sum = 0, sum2 = 0;
  for (double t : ms) {
    sum += t;
    sum2 += t * t;
  }
  sum /= ms.size();
  sum2 /= ms.size();
  return std::sqrt(sum2 - sum * sum);
}

TEST(SummarizeTest, LossAndFiguresOverAnsweredProbes) {
  struct Case {
    const char* name;
    ProbeTimes times;
    int received;
    double loss;
    std::chrono::nanoseconds min, avg, max;
    double mdevMs;
  } cases[] = {
      {"four answered", {1ms, 2ms, 3ms, 4ms}, 4, 0, 1ms, 2500us, 4ms, std::sqrt(1.25)},
      {"one of four lost", {10100us, std::nullopt, 10300us, 9900us}, 3, 25, 9900us, 10100us, 10300us,
       iputilsMdevMs({10.1, 10.3, 9.9})},
      {"one answer", {std::nullopt, 7ms, std::nullopt}, 1, 200.0 / 3, 7ms, 7ms, 7ms, 0},
      {"all lost", {std::nullopt, std::nullopt}, 0, 100, 0ns, 0ns, 0ns, 0},
      {"nothing sent", {}, 0, 0, 0ns, 0ns, 0ns, 0},
  };
  for (const Case& c : cases) {
    SeriesSummary s = Summarize(c.times);
    EXPECT_EQ(s.sent, static_cast<int>(c.times.size())) << c.name;
    EXPECT_EQ(s.received, c.received) << c.name;
    EXPECT_DOUBLE_EQ(s.lossPercent, c.loss) << c.name;
    EXPECT_EQ(s.min, c.min) << c.name;
    EXPECT_EQ(s.avg, c.avg) << c.name;
    EXPECT_EQ(s.max, c.max) << c.name;
    EXPECT_NEAR(s.mdevNs / 1e6, c.mdevMs, 1e-9) << c.name;
  }
}

// Large times with a tiny spread: the two-square form loses digits, the summary must not.
TEST(SummarizeTest, DeviationOfLargeTimesWithSmallSpread) {
  ProbeTimes times;
  for (int i = 0; i < 1000; ++i) times.emplace_back(std::chrono::nanoseconds(1'000'000'000'000 + (i % 2) * 2));
  EXPECT_NEAR(Summarize(times).mdevNs, 1.0, 1e-6);  // ±1 ns around the mean
}

TEST(ConnectFailureReasonTest, ShortWordsForTheCommonKindsElseTheSystemsWords) {
  struct Case {
    const char* error;
    const char* reason;
  } cases[] = {
      {"dial tcp 127.0.0.1:1: connect: connection refused", "refused"},
      {"dial tcp 10.0.0.1:80: i/o timeout", "timed out"},
      {"dial tcp 10.0.0.1:80: connect: connection timed out", "timed out"},
      {"dial tcp: lookup x.invalid: i/o timeout", "timed out"},
      {"dial tcp: lookup no-such-host.invalid: no such host", "no such host"},
      {"dial tcp 10.0.0.1:80: connect: no route to host", "no route to host"},
      {"dial tcp: lookup tcp/x: unknown port", "unknown port"},
      {"plain words", "plain words"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectFailureReason(c.error), c.reason) << c.error;
}

}  // namespace
}  // namespace pv
