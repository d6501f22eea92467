// The spread of a set of results.
#include "server/jobs/result_spread.h"

#include <gtest/gtest.h>

#include <numeric>

namespace pv::server {
namespace {

TEST(ResultSpread, SmallKnownSets) {
  struct Case {
    std::vector<double> values;
    double min, median, p95, max;
  } cases[] = {
      {{7}, 7, 7, 7, 7},
      {{3, 1}, 1, 2, 3, 3},
      {{5, 1, 3}, 1, 3, 5, 5},
      {{4, 1, 3, 2}, 1, 2.5, 4, 4},
  };
  for (const Case& c : cases) {
    std::optional<Spread> s = SpreadOf(c.values);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count, c.values.size());
    EXPECT_EQ(s->min, c.min);
    EXPECT_EQ(s->median, c.median);
    EXPECT_EQ(s->p95, c.p95);
    EXPECT_EQ(s->max, c.max);
  }
  EXPECT_FALSE(SpreadOf({}));
}

TEST(ResultSpread, NinetyFifthPercentileByNearestRank) {
  // 1..20: rank ceil(19) = 19; 1..100: rank 95; 1..101: rank ceil(95.95) = 96.
  for (auto [n, p95] : {std::pair{20, 19.0}, {100, 95.0}, {101, 96.0}}) {
    std::vector<double> v(static_cast<std::size_t>(n));
    std::iota(v.rbegin(), v.rend(), 1.0);  // descending: the order does not matter
    EXPECT_EQ(SpreadOf(v)->p95, p95) << n;
  }
}

}  // namespace
}  // namespace pv::server
