// The agent registry's form rules: ports, decimals, hosts and tokens, and the next ID.
#include "server/web/agent_admin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "server/dispatch/agent_probe.h"

namespace pv::server {
namespace {

// A port passes when the text parses as a decimal and the number lies from 1 to 65535. "0443" is
// therefore 443 and passes, while "-0" parses to 0 and falls below the range. The last case is one
// past the largest signed 64-bit number, so it must fail in the parsing and not wrap round.
TEST(AgentRules, PortsAndDecimalsAtTheirEdges) {
  struct Case {
    const char* text;
    bool port;
  } cases[] = {
      {"1", true},      {"65535", true},  {"0443", true},  {"+80", true},   {"-0", false},
      {"0", false},     {"65536", false}, {"-1", false},   {"", false},     {"+", false},
      {"+-1", false},   {" 1", false},    {"1 ", false},   {"0x10", false}, {"1e3", false},
      {"9223372036854775808", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidPort(c.text), c.port) << "'" << c.text << "'";
  // The lowest value has no positive counterpart in 64 bits, so a parser that builds the digits
  // first and negates afterwards would overflow here.
  EXPECT_EQ(ParseDecimal("-9223372036854775808"), std::numeric_limits<long long>::min());
  EXPECT_EQ(ParseDecimal("+0009"), 9);
  EXPECT_FALSE(ParseDecimal("9223372036854775808"));
}

TEST(AgentRules, HostsAndTokensByTheCharacterRule) {
  for (const char* ok : {"agent-01", "agent_01.lab", "10.1.2.3", "a.b-c_D9"}) EXPECT_TRUE(IsValidHostOrToken(ok)) << ok;
  // The colon is outside the character rule, which keeps "host:port" and IPv6 text out of the host
  // field. The invalid-token marker fails by its brackets and spaces, so it cannot be submitted
  // back as a token.
  for (const char* bad : {"", "a b", "10.1.2.3:443", "fe80::1", "a/b", "[INVALID TOKEN DETECTED]"})
    EXPECT_FALSE(IsValidHostOrToken(bad)) << bad;
}

TEST(AgentRules, NextIdIsOneMoreThanTheLargestNumericId) {
  auto next = [](std::vector<std::string> ids) {
    std::vector<Agent> agents;
    for (auto& id : ids) agents.push_back(Agent{.ID = id});
    return NextAgentID(agents);
  };
  EXPECT_EQ(next({}), "1");
  EXPECT_EQ(next({"1", "7", "abc"}), "8");
  // Neither ID is 1 or more, so numbering starts at "1" as it does for an empty list.
  EXPECT_EQ(next({"0", "-5"}), "1");
  EXPECT_EQ(next({"7", "3"}), "8") << "order does not matter for the largest";
  // The result no longer fits a signed 64-bit number, yet it must come out as plain digits.
  EXPECT_EQ(next({"9223372036854775807"}), "9223372036854775808") << "no overflow";
}

TEST(AgentProbes, RunEveryIndexOnceAndNoMoreAtOnceThanAllowed) {
  for (size_t atOnce : {size_t{1}, size_t{4}, kMaxProbesAtOnce}) {
    std::mutex m;
    std::vector<int> runs(100, 0);
    int open = 0, peak = 0;
    RunConcurrently(runs.size(), atOnce, [&](size_t i) {
      {
        std::lock_guard lock(m);
        ++runs[i];
        peak = std::max(peak, ++open);
      }
      // The sleep is outside the lock. Held under it, the callbacks would run one after another
      // and peak would stay at 1 whatever the limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(m);
      --open;
    });
    EXPECT_EQ(runs, std::vector<int>(100, 1)) << atOnce;
    EXPECT_LE(peak, static_cast<int>(atOnce));
  }
  RunConcurrently(0, 32, [](size_t) { FAIL() << "nothing to run"; });
}

}  // namespace
}  // namespace pv::server
