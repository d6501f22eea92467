// Tests of the series rules of a request and of the members a series adds to its answer.
#include "common/http/series_members.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using namespace std::chrono_literals;

// The text inputs stay empty, because SeriesPlanOf reads only the two numbers.
ProbeRequest withSeries(double count, double interval) {
  ProbeRequest r;
  r.count = count;
  r.interval = interval;
  return r;
}

TEST(SeriesPlanOfTest, CountsIntervalsAndTheirBounds) {
  // NaN stands for a member the request left out, as in ProbeRequest's defaults.
  const double none = std::nan("");
  struct Case {
    double count, interval;
    int planCount;  // 0: no series
    // Compared only when a plan is expected; the other rows carry 0ns as filler.
    std::chrono::nanoseconds planInterval;
    const char* error;  // empty: accepted
  } cases[] = {
      {none, none, 0, 0ns, ""},
      {1, none, 1, 1s, ""},
      {1000, 0.2, 1000, 200ms, ""},
      {1000, 0.3, 1000, 300ms, ""},  // exactly 300 s
      {300, none, 300, 1s, ""},
      {5, 0.25, 5, 250ms, ""},
      {0, none, 0, 0ns, "Invalid count 0: a whole number from 1 to 1000 is allowed"},
      {1001, 0.2, 0, 0ns, "Invalid count 1001: a whole number from 1 to 1000 is allowed"},
      {-3, none, 0, 0ns, "Invalid count -3: a whole number from 1 to 1000 is allowed"},
      {2.5, none, 0, 0ns, "Invalid count 2.5: a whole number from 1 to 1000 is allowed"},
      {5, 0.1999, 0, 0ns, "Invalid interval 0.1999: at least 0.2 seconds is allowed"},
      {5, 0, 0, 0ns, "Invalid interval 0: at least 0.2 seconds is allowed"},
      {5, -1, 0, 0ns, "Invalid interval -1: at least 0.2 seconds is allowed"},
      {none, 0.5, 0, 0ns, "Invalid interval: it needs a count"},
      {301, none, 0, 0ns, "Invalid series: count times interval is 301 seconds, at most 300 are allowed"},
      {1000, 1, 0, 0ns, "Invalid series: count times interval is 1000 seconds, at most 300 are allowed"},
      {1, 1e300, 0, 0ns, "Invalid series: count times interval is 1e+300 seconds, at most 300 are allowed"},
  };
  for (const Case& c : cases) {
    auto plan = SeriesPlanOf(withSeries(c.count, c.interval), 2000ms);
    const std::string name = std::to_string(c.count) + " x " + std::to_string(c.interval);
    // Tests the first character, so "" means that the row expects success.
    if (*c.error) {
      ASSERT_FALSE(plan.ok()) << name;
      EXPECT_EQ(plan.message(), c.error) << name;
      continue;
    }
    // An ASSERT leaves the whole test, so the rows after a failing one are not run; it has to come
    // before the plan is read.
    ASSERT_TRUE(plan.ok()) << name << ": " << plan.message();
    // No count and no interval is a success without a plan, not an error.
    if (c.planCount == 0) {
      EXPECT_FALSE(plan->has_value()) << name;
      continue;
    }
    ASSERT_TRUE(plan->has_value()) << name;
    EXPECT_EQ((*plan)->count, c.planCount) << name;
    // Exact equality in nanoseconds, so an interval such as 0.3 that lost one in the conversion
    // would fail here.
    EXPECT_EQ((*plan)->interval, c.planInterval) << name;
    EXPECT_EQ((*plan)->window, 2000ms) << name;
  }
}

TEST(SeriesLengthTest, LastProbeDueTimeItsWindowAndASecond) {
  // 999 gaps of 200 ms make 199.8 s; the 3 s are the 2 s window and the extra second.
  EXPECT_EQ(SeriesLength(SeriesPlan{1000, 200ms, 2000ms}), 199800ms + 3s);
  // A single probe has no gap, so its interval adds nothing.
  EXPECT_EQ(SeriesLength(SeriesPlan{1, 1s, 2000ms}), 3s);
}

TEST(SeriesMembersTest, MillisecondsToTheMicrosecondAndNullsForWhatIsUnknown) {
  EXPECT_EQ(MillisText(12345678ns), "12.346");
  EXPECT_EQ(MillisText(85us), "0.085");
  // 499 ns is just under half a microsecond and rounds down; 500 ns would give "0.001".
  EXPECT_EQ(MillisText(499ns), "0.000");
  EXPECT_EQ(MillisText(1500ms), "1500.000");

  // One of four is lost, hence 25 %. The average over the three replies is 4.5 / 3 = 1.5 ms, and
  // mdev is the square root of (0.25 + 0.25 + 0) / 3, about 0.408 ms.
  ProbeTimes times{1ms, std::nullopt, 2ms, 1500us};
  EXPECT_EQ(SeriesMembers(SeriesPlan{4, 250ms, 2000ms}, times, Summarize(times)),
            "\"count\":4,\"interval\":0.25,\"sent\":4,\"received\":3,\"loss\":25.000,\"min\":1.000,\"avg\":1.500,"
            "\"max\":2.000,\"mdev\":0.408,\"rtts\":[1.000,null,2.000,1.500]");
  // With one probe sent and none answered the loss is known, while the time figures are not.
  ProbeTimes lost{std::nullopt};
  EXPECT_EQ(SeriesMembers(SeriesPlan{1, 1s, 2000ms}, lost, Summarize(lost)),
            "\"count\":1,\"interval\":1,\"sent\":1,\"received\":0,\"loss\":100.000,\"min\":null,\"avg\":null,"
            "\"max\":null,\"mdev\":null,\"rtts\":[null]");
  // Nothing was sent, so the loss is null too; "count" still shows the 3 that were planned.
  EXPECT_EQ(SeriesMembers(SeriesPlan{3, 1s, 2000ms}, {}, Summarize({})),
            "\"count\":3,\"interval\":1,\"sent\":0,\"received\":0,\"loss\":null,\"min\":null,\"avg\":null,"
            "\"max\":null,\"mdev\":null,\"rtts\":[]");
  EXPECT_EQ(FailureMembers({{"refused", 3}, {"timed out", 1}}), "\"failed\":4,\"reasons\":{\"refused\":3,\"timed out\":1}");
  // No failures still give both members, with an empty object for the reasons.
  EXPECT_EQ(FailureMembers({}), "\"failed\":0,\"reasons\":{}");
  EXPECT_EQ(ClockMembers(kConnectClock), "\"clock\":\"user-space monotonic clock\",\"resolution_us\":1");
  EXPECT_EQ(WithMembers("{\"a\":1}", "\"b\":2"), "{\"a\":1,\"b\":2}");
}

}  // namespace
}  // namespace pv
