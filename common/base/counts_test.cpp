// The byte and bit count formatters.
#include "common/base/counts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace pv {
namespace {

// Compares both count formatters with exact texts, using inputs on either side of a prefix change,
// rounding ties, negative counts and very large values.
TEST(Counts, ByteCountIEC) {
  // 1280 is exactly 1.25 KB and 1792 exactly 1.75 KB, so these ties round to the even digit, 1.2
  // and 1.8.
  struct {
    std::int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {-5, "-5 B"},          {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1280, "1.2 KB"},          {1792, "1.8 KB"},      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},  {5LL << 30, "5.0 GB"},     {std::numeric_limits<std::int64_t>::max(), "8.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCountIEC(c.n), c.text) << c.n;
}

TEST(Counts, BitCountSI) {
  // 124999 bytes are 999992 bits; the integer quotient by 1000 is 999, so the prefix stays K
  // although the decimal rounds to 1000.0.
  struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 b"},          {100, "800 b"},         {124, "992 b"},          {125, "1.0 Kb"},
      {156, "1.2 Kb"},     {124999, "1000.0 Kb"},  {125000, "1.0 Mb"},      {156250, "1.2 Mb"},
      {218750, "1.8 Mb"},  {-1, "-8 b"},           {1000000000000000000LL / 8 * 3, "3.0 Eb"},
  };
  for (const auto& c : cases) EXPECT_EQ(BitCountSI(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace pv
