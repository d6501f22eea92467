// Speed tests between the Windows agent (under Wine) and the Linux agent, in both directions.
#include <gtest/gtest.h>

#include <regex>

#include "common/secrets/test_data_ticket.h"

#include "tests/agent_process.h"

namespace pv::test {
namespace {

struct Direction {
  const char* name;
  bool windowsMeasures;  // the Windows agent runs the test and the Linux agent sends the data
};

class WindowsAndLinuxAgents : public ::testing::TestWithParam<Direction> {};

TEST_P(WindowsAndLinuxAgents, SpeedTestCompletesWithTheSameRecord) {
  TempFolder windowsDir, linuxDir;
  AgentProcess windowsAgent(windowsDir.path());
  AgentProcess linuxAgent(linuxDir.path(), {}, {}, PATHVANE_LINUX_AGENT_BINARY);
  ASSERT_TRUE(windowsAgent.Start()) << windowsAgent.Stderr();
  ASSERT_TRUE(linuxAgent.Start()) << linuxAgent.Stderr();
  const AgentProcess& measuring = GetParam().windowsMeasures ? windowsAgent : linuxAgent;
  const AgentProcess& sending = GetParam().windowsMeasures ? linuxAgent : windowsAgent;

  std::string result = RunSpeedTest(measuring, sending.url("/rest/v1/testdata?seconds=2"), sending.AuthToken());
  static const std::regex kItems(
      ".*\"state\":\"complete\".*\"Data\":\\[\\{\"type\":\"RTT\",\"status\":\"success\",\"unit\":\"ms\",\"value\":"
      "\"\\d+\"\\},\\{\"type\":\"Throughput\",\"status\":\"success\",\"unit\":\"Bps\",\"value\":\"(\\d+)\"\\},\\{"
      "\"type\":\"Data Size\",\"status\":\"success\",\"unit\":\"KB\",\"value\":\"(\\d+)\"\\}\\]\\}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(result, m, kItems)) << result;
  EXPECT_GT(std::stoll(m[2]), 1024);
  EXPECT_NE(sending.Stdout().find("Testing for 2 seconds with Test Data\n"), std::string::npos) << sending.Stdout();

  // Two streams under a ticket for two: each platform reads its own CPU time and sends it on.
  std::string streams = RunSpeedTest(measuring, sending.url("/rest/v1/testdata?seconds=1"),
                                     MintTestDataTicket(sending.AuthToken(), 1, 2, TicketClock::now()), ",\"streams\":2");
  static const std::regex kStreams(
      ".*\"Data Size\",\"status\":\"success\".*,\"streams\":2,\"stream_bps\":\\[\\d+,\\d+\\],.*"
      "\"fetch_thread_us\":([1-9]\\d*),\"fetch_wall_us\":\\d+,\"send_process_us\":\\d+,\"send_thread_us\":([1-9]\\d*),"
      "\"send_wall_us\":\\d+,\"cpu_bound\":(true|false),.*\n");
  EXPECT_TRUE(std::regex_match(streams, kStreams)) << streams;
  // Windows counts no kinds of switches, so its side's are null and its sending agent sends no
  // waits; the Linux side's are counted. The fetching side always measures its receiver's waits.
  const std::string windowsSide = GetParam().windowsMeasures ? "fetch" : "send";
  const std::string linuxSide = GetParam().windowsMeasures ? "send" : "fetch";
  EXPECT_NE(streams.find("\"" + windowsSide + "_thread_voluntary\":null"), std::string::npos) << streams;
  EXPECT_EQ(streams.find("\"" + linuxSide + "_thread_voluntary\":null"), std::string::npos) << streams;
  EXPECT_EQ(streams.find("\"fetch_socket_wait_us\":null"), std::string::npos) << streams;
  EXPECT_EQ(streams.find("\"send_socket_wait_us\":null") != std::string::npos, !GetParam().windowsMeasures) << streams;

  // Both agents still answer after the test: neither died on the way out of it.
  EXPECT_EQ(Call({.url = windowsAgent.url("/info")}).status, 200);
  EXPECT_EQ(Call({.url = linuxAgent.url("/info")}).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Directions, WindowsAndLinuxAgents,
                         ::testing::Values(Direction{"WindowsFromLinux", true}, Direction{"LinuxFromWindows", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pv::test
