// The roll-ups' summary against a direct computation, its merge and its compact form.
#include "server/jobs/rollup_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace pv::server {
namespace {

// Checks the summary's figures, its merge and its compact form against numbers worked out from the
// raw values. Both tests build their summaries through this helper, which gives a valued sample a
// loss of 0 and a failed one no value and a loss of 100. The merge test compares encoded bytes,
// then decodes them whole and cut short.
RollupSummary summaryOf(const std::vector<double>& values, std::size_t failures = 0) {
  RollupSummary s;
  for (double v : values) s.Add({false, v, 0});
  for (std::size_t i = 0; i < failures; ++i) s.Add({true, std::nullopt, 100});
  return s;
}

// The nearest-rank value of `q` in a sorted set: the ceil(q * n)-th smallest.
double rankValue(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // Taking off 1e-9 keeps a product that rounds to just above a whole number from moving up a
  // rank: 0.95 * 20 must give 19, not 20. The rank is at least 1, so the set must not be empty.
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(q * static_cast<double>(v.size()) - 1e-9)));
  return v[rank - 1];
}

TEST(RollupSummary, FiguresMatchADirectComputation) {
  const std::vector<std::vector<double>> sets = {
      {12.5},
      {0.0765, 0.081, 0.079, 0.5},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
      {0, 0, 3.2, 940e6, 941e6, 2.5e9},
      {100, 100, 100, 101, 250, 0.001},
  };
  for (const auto& set : sets) {
    const RollupSummary s = summaryOf(set, 2);
    EXPECT_EQ(s.count, set.size() + 2);
    EXPECT_EQ(s.failures, 2u);
    EXPECT_EQ(s.valued, set.size());
    EXPECT_FLOAT_EQ(s.min, static_cast<float>(*std::min_element(set.begin(), set.end())));
    EXPECT_FLOAT_EQ(s.max, static_cast<float>(*std::max_element(set.begin(), set.end())));
    for (double q : {0.5, 0.95}) {
      const double want = rankValue(set, q);
      EXPECT_NEAR(*s.Quantile(q), want, want * kQuantileError + 1e-12) << "q " << q << " of " << set.size();
    }
    // The two failures lose 100 each and the values lose 0, so the set of one value averages 200 /
    // 3.
    EXPECT_DOUBLE_EQ(*s.LossPercent(), 200.0 / static_cast<double>(set.size() + 2));
  }
  EXPECT_FALSE(summaryOf({}, 3).Quantile(0.5).has_value());
  EXPECT_FALSE(RollupSummary{}.LossPercent().has_value());
}

TEST(RollupSummary, MergedHalvesEqualTheWholeAndSurviveTheirCompactForm) {
  std::vector<double> all;
  // Only i = 0 gives exactly 0, which brings in the zero count. The values rise and fall every 37
  // steps, so the two parts overlap in range.
  for (int i = 0; i < 500; ++i) all.push_back(0.05 * (i % 37) + 0.001 * i);
  RollupSummary a = summaryOf(std::vector<double>(all.begin(), all.begin() + 200), 1);
  const RollupSummary b = summaryOf(std::vector<double>(all.begin() + 200, all.end()), 4);
  a.Merge(b);
  const RollupSummary whole = summaryOf(all, 5);
  std::string ea, ew;
  EncodeSummary(a, ea);
  EncodeSummary(whole, ew);
  EXPECT_EQ(ea, ew);

  std::string_view in = ew;
  RollupSummary back;
  ASSERT_TRUE(DecodeSummary(in, back));
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(back.count, whole.count);
  EXPECT_EQ(back.buckets, whole.buckets);
  EXPECT_EQ(*back.Quantile(0.95), *whole.Quantile(0.95));
  // Every cut of the form is refused, never read as a smaller summary.
  for (std::size_t cut = 0; cut < ew.size(); ++cut) {
    std::string_view part(ew.data(), cut);
    RollupSummary s;
    EXPECT_FALSE(DecodeSummary(part, s)) << cut;
  }
}

}  // namespace
}  // namespace pv::server
