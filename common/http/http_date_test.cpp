// HTTP dates: formatting and parsing.
#include "common/http/http_date.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

// Checks both directions against one instant, 1136214245, so the three accepted spellings must all
// parse to the same number.
TEST(HttpDate, WritesThePreferredFormAndReadsAllThree) {
  EXPECT_EQ(HttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  for (const char* text : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"})
    EXPECT_EQ(ParseHttpDate(text), std::optional<std::time_t>(1136214245)) << text;
  // Empty, zone missing, text left after the zone, no date at all: a layout must match the whole
  // text.
  for (const char* text : {"", "Mon, 02 Jan 2006 15:04:05", "Mon, 02 Jan 2006 15:04:05 GMT x", "yesterday"})
    EXPECT_EQ(ParseHttpDate(text), std::nullopt) << text;
}

}  // namespace
}  // namespace pv
