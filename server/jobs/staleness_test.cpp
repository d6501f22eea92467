// Staleness rule and age texts.
#include "server/jobs/staleness.h"

#include <gtest/gtest.h>

namespace pv::server {
namespace {

using namespace std::chrono_literals;

TEST(Staleness, TwoIntervalsOrADay) {
  EXPECT_EQ(StaleAfter(5), 10min);
  EXPECT_EQ(StaleAfter(0), 24h);
  const JobTime t0{};
  EXPECT_FALSE(IsStale(t0, t0 + 10min, StaleAfter(5))) << "exactly two intervals is not yet stale";
  EXPECT_TRUE(IsStale(t0, t0 + 10min + 1s, StaleAfter(5)));
  EXPECT_FALSE(IsStale(t0, t0 + 23h, StaleAfter(0)));
  // A negative interval takes the one-day limit just as 0 does, and 25 h is past it.
  EXPECT_TRUE(IsStale(t0, t0 + 25h, StaleAfter(-1)));
}

// The table covers the clamp of negative ages, the rounding down of 999 ms, a second unit left out
// when it is 0, and a third unit cut off, as with the 59 s after 3 h 5 min.
TEST(Staleness, AgesInTwoUnits) {
  struct Case {
    std::chrono::microseconds age;
    const char* text;
  } cases[] = {
      {-5s, "0 s"},       {0s, "0 s"},           {999ms, "0 s"},       {45s, "45 s"},
      {10min, "10 min"},  {10min + 3s, "10 min 3 s"}, {3h + 5min + 59s, "3 h 5 min"},
      {2h, "2 h"},        {50h, "2 d 2 h"},      {72h + 30s, "3 d"},
  };
  for (const Case& c : cases) EXPECT_EQ(AgeText(c.age), c.text) << c.age.count();
}

}  // namespace
}  // namespace pv::server
