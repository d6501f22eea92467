// The RTT text of ping jobs.
#include "server/jobs/ping_rtt.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/base/duration_text.h"

namespace pv::server {
namespace {

TEST(PingRTT, ReadWithItsUnitAsMilliseconds) {
  const struct {
    const char* value;
    const char* rtt;
  } kCases[] = {
      {"12.3456m", "12.3456 ms"},   {"1m", "1 ms"},        {"850\xC2\xB5", "0.85 ms"}, {"1.5", "1500 ms"},
      {"0", "0 ms"},                {"2", "2000 ms"},      {"1.0005", "1000.5 ms"},  {"500n", "0.0005 ms"},
      {"1.999999999", "1999.999999 ms"}, {"7\xC2\xB5", "0.007 ms"}, {"120.5m", "120.5 ms"},
      // the full duration text, with its "s"
      {"850\xC2\xB5s", "0.85 ms"},  {"1.5s", "1500 ms"},   {"12.3456ms", "12.3456 ms"}, {"3ns", "0.000003 ms"},
      // not a ping value: kept as the agent gave it
      {"", ""},                     {"abc", "abc"},        {"m", "m"},               {"1.m", "1.m"},
      {"1m2.5", "1m2.5"},           {"-1.5", "-1.5"},      {"1.2.3m", "1.2.3m"},
  };
  for (const auto& c : kCases) EXPECT_EQ(PingRTT(c.value), c.rtt) << c.value;
}

// Whatever the agent's duration text gives, the reading matches the duration itself.
TEST(PingRTT, AgreesWithTheAgentsDurationText) {
  using std::chrono::nanoseconds;
  const struct {
    long long ns;
    const char* rtt;
  } kCases[] = {{850000, "0.85 ms"}, {12345600, "12.3456 ms"}, {1500000000, "1500 ms"}, {999, "0.000999 ms"},
                {1000000, "1 ms"}, {1234567891, "1234.567891 ms"}};
  for (const auto& c : kCases) {
    std::string text = DurationText(nanoseconds(c.ns));
    text.erase(text.find('s'), 1);  // as the agent sends it
    EXPECT_EQ(PingRTT(text), c.rtt) << text;
  }
}

}  // namespace
}  // namespace pv::server
