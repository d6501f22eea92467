// Duration texts: units and decimals.
#include "common/base/duration_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace pv {
namespace {

using std::chrono::nanoseconds;

// Compares duration texts with exact strings, from zero through each sub-second unit to hours,
// with negative values and both ends of the 64-bit range.
TEST(DurationText, GoDurationString) {
  // The minimum count has no positive 64-bit signed counterpart. Its row ends in 808 where the
  // maximum ends in 807, which holds only if the magnitude is taken unsigned.
  struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {850000, "850\u00b5s"},
      {1000000, "1ms"},
      {12345600, "12.3456ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {62500000000, "1m2.5s"},
      {7200000000000, "2h0m0s"},
      {3600000000001, "1h0m0.000000001s"},
      {-1500000000, "-1.5s"},
      {-850000, "-850\u00b5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
}  // namespace pv
