// The spread of a set of results: count, min, median, 95th percentile and max.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace pv::server {

struct Spread {
  std::size_t count = 0;
  double min = 0;
  double median = 0;  // the middle value; the mean of the two middle ones for an even count
  double p95 = 0;     // nearest rank: the ceil(0.95 * count)-th smallest value
  double max = 0;
};

// The spread of `values` (in any order); nullopt when there are none.
std::optional<Spread> SpreadOf(std::vector<double> values);

}  // namespace pv::server
