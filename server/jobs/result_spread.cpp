// The spread of a set of results.
#include "server/jobs/result_spread.h"

#include <algorithm>

namespace pv::server {

std::optional<Spread> SpreadOf(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  Spread s;
  s.count = n;
  s.min = values.front();
  s.max = values.back();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  // ceil(0.95 n) in whole numbers, so that no rounding of 0.95 moves the rank.
  const std::size_t rank = (95 * n + 99) / 100;
  s.p95 = values[rank - 1];
  return s;
}

}  // namespace pv::server
