// The one check of a test request: the speed length rule, the agent look-up and the port.
#include "server/dispatch/test_request.h"

#include <gtest/gtest.h>

namespace pv::server {
namespace {

TEST(SpeedLength, OneRuleFromOneToThirty) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    const char* note;
  } cases[] = {
      {"5", 5, ""},
      {"1", 1, ""},
      {"30", 30, ""},
      {"31", 30, "Maximum duration exceeded"},
      {"90", 30, "Maximum duration exceeded"},
      {"0", 1, "Invalid duration, used 1 second default"},
      {"-5", 1, "Invalid duration, used 1 second default"},
      {"fast", 1, "Invalid duration, used 1 second default"},
      {"", 1, "Invalid duration, used 1 second default"},
  };
  for (const Case& c : cases) {
    SpeedLength l = SpeedLengthOf(c.text);
    EXPECT_EQ(l.seconds, c.seconds) << c.text;
    EXPECT_EQ(l.note, c.note) << c.text;
  }
}

TEST(SpeedStreams, NotAskedOrOneToSixteen) {
  for (auto [text, streams] : {std::pair{"", 0}, {"1", 1}, {"4", 4}, {"16", 16}, {"+3", 3}}) {
    Result<int> got = SpeedStreamsOf(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, streams) << text;
  }
  for (const char* bad : {"0", "17", "-1", "2.5", "four", " 4"}) {
    EXPECT_EQ(SpeedStreamsOf(bad).message(), kStreamsRangeMessage) << bad;
  }
  const std::vector<Agent> agents{{.ID = "1"}, {.ID = "2"}};
  EXPECT_EQ(ValidateTest({.type = TestType::kSpeed, .source = "1", .destinationAgent = "2", .duration = "5",
                          .streams = "17"}, agents).message(), kStreamsRangeMessage);
  EXPECT_EQ(ValidateTest({.type = TestType::kSpeed, .source = "1", .destinationAgent = "2", .duration = "5"}, agents)
                ->streams, 0);
}

TEST(ValidateTest, FindsTheLastAgentWithTheIDAndChecksInOrder) {
  const std::vector<Agent> agents{{.ID = "1", .Name = "old", .FQDN = "old.example"},
                                  {.ID = "2", .FQDN = "two.example"},
                                  {.ID = "1", .Name = "new", .FQDN = "new.example"}};
  auto ping = ValidateTest({.type = TestType::kPing, .source = "1", .destinationAgent = "2"}, agents);
  ASSERT_TRUE(ping.ok()) << ping.message();
  EXPECT_EQ(ping->source.Name, "new");
  EXPECT_EQ(ping->host, "two.example") << "a destination agent is tested at its address";

  auto connect = ValidateTest({.type = TestType::kConnect, .source = "2", .destination = "db", .port = "+0443"}, agents);
  ASSERT_TRUE(connect.ok());
  EXPECT_EQ(connect->host, "db");
  EXPECT_EQ(connect->port, "443");

  auto speed = ValidateTest({.type = TestType::kSpeed, .source = "2", .destinationAgent = "1", .duration = "-5"}, agents);
  ASSERT_TRUE(speed.ok());
  EXPECT_EQ(speed->seconds, 1) << "the speed length rule applies to every caller";
  EXPECT_EQ(speed->destinationAgent->FQDN, "new.example");

  struct Refused {
    TestRequest request;
    const char* error;
  } refused[] = {
      {{.type = TestType::kConnect, .source = "9", .port = "http"}, "Invalid port"},  // the port comes first
      {{.type = TestType::kPing, .source = "9", .destination = "h"}, "Invalid Source or Destination"},
      {{.type = TestType::kPing, .source = "1", .destinationAgent = "9"}, "Invalid Source or Destination"},
      {{.type = TestType::kSpeed, .source = "1", .duration = "5"}, "Invalid Source or Destination"},
      {{.type = TestType::kSpeed, .source = "9", .destinationAgent = "1"}, "Invalid Source or Destination"},
  };
  for (const Refused& r : refused) {
    auto checked = ValidateTest(r.request, agents);
    ASSERT_FALSE(checked.ok()) << r.error;
    EXPECT_EQ(checked.message(), r.error);
    EXPECT_EQ(checked.error().kind, ErrorKind::kInvalid);
  }
}

}  // namespace
}  // namespace pv::server
