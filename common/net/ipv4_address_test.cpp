// IPv4 addresses: parsing and text form.
#include "common/net/ipv4_address.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

// Runs ParseIPv4 over a table of good and bad texts and turns what it accepts back with IPv4Text.
TEST(IPv4Address, TextBothWays) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"127.0.0.1", true}, {"0.0.0.0", true},   {"255.255.255.255", true}, {"256.0.0.1", false},
      {"1.2.3", false},    {"1.2.3.4.5", false}, {"01.2.3.4", false},      {"1.2.3.4 ", false},
      {"", false},         {"1..2.3", false},    {"-1.2.3.4", false},      {"::1", false},
  };
  for (const Case& c : cases) {
    auto parsed = ParseIPv4(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(IPv4Text(*parsed), c.text);
    }
  }
  // A round trip would also pass if both directions reversed the bytes, so this pins the order of
  // the octets.
  EXPECT_EQ(ParseIPv4("10.77.0.2")->octets, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
}

}  // namespace
}  // namespace pv
