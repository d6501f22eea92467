// The agent's ping and connect handlers and their answers.
#include "agent/reachability_tests.h"

#include <gtest/gtest.h>

namespace pv::agent {
namespace {

using namespace std::chrono_literals;

TEST(PingValue, DurationTextWithoutItsFirstS) {
  struct Case {
    std::chrono::nanoseconds rtt;
    const char* value;
  } cases[] = {
      {12345600ns, "12.3456m"}, {1ms, "1m"}, {850us, "850µ"}, {1500ms, "1.5"}, {0ns, "0"}, {999ns, "999n"},
  };
  for (const Case& c : cases) EXPECT_EQ(PingValue(c.rtt), c.value);
}

}  // namespace
}  // namespace pv::agent
