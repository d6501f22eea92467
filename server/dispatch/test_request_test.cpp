// The one check of a test request: the speed length rule, the agent look-up and the port.
#include "server/dispatch/test_request.h"

#include <gtest/gtest.h>

namespace pv::server {
namespace {

// A length below 1 or not a number becomes 1 second, one above 30 becomes 30, and the note says
// which happened; a length taken as given has an empty note. The rows 1 and 0, and 30 and 31, sit
// on either side of the limits, so moving a limit by one fails a row.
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
  // Empty text means that no stream count was asked for and gives 0; the text "0" is refused
  // below, so the two must not be merged. A leading plus sign parses, "+3" to 3, but the leading
  // space of " 4" does not: this text is not trimmed, unlike the count " 100 " in the series test.
  for (auto [text, streams] : {std::pair{"", 0}, {"1", 1}, {"4", 4}, {"16", 16}, {"+3", 3}}) {
    Result<int> got = SpeedStreamsOf(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, streams) << text;
  }
  for (const char* bad : {"0", "17", "-1", "2.5", "four", " 4"}) {
    EXPECT_EQ(SpeedStreamsOf(bad).message(), kStreamsRangeMessage) << bad;
  }
  const std::vector<Agent> agents{{.ID = "1"}, {.ID = "2"}};
  // Both agents exist and the length is in range, so only the streams value can cause this
  // refusal.
  EXPECT_EQ(ValidateTest({.type = TestType::kSpeed, .source = "1", .destinationAgent = "2", .duration = "5",
                          .streams = "17"}, agents).message(), kStreamsRangeMessage);
  EXPECT_EQ(ValidateTest({.type = TestType::kSpeed, .source = "1", .destinationAgent = "2", .duration = "5"}, agents)
                ->streams, 0);
  // SpeedStreamsOf gives 1 for "1", but ValidateTest turns that into 0, so one asked stream and no
  // asked stream come out the same.
  EXPECT_EQ(ValidateTest({.type = TestType::kSpeed, .source = "1", .destinationAgent = "2", .duration = "5",
                          .streams = "1"}, agents)->streams, 0) << "one stream is the single-stream test";
}

TEST(ValidateTest, FindsTheLastAgentWithTheIDAndChecksInOrder) {
  // Two agents share the ID "1" with another between them, so a look-up that stops at its first
  // match would return "old" and fail.
  const std::vector<Agent> agents{{.ID = "1", .Name = "old", .FQDN = "old.example"},
                                  {.ID = "2", .FQDN = "two.example"},
                                  {.ID = "1", .Name = "new", .FQDN = "new.example"}};
  auto ping = ValidateTest({.type = TestType::kPing, .source = "1", .destinationAgent = "2"}, agents);
  ASSERT_TRUE(ping.ok()) << ping.message();
  EXPECT_EQ(ping->source.Name, "new");
  EXPECT_EQ(ping->host, "two.example") << "a destination agent is tested at its address";

  // No agent is called "db", so a custom destination is taken as the host without a look-up. The
  // port is parsed and written out again: "+0443" becomes 443 and is passed on as "443".
  auto connect = ValidateTest({.type = TestType::kConnect, .source = "2", .destination = "db", .port = "+0443"}, agents);
  ASSERT_TRUE(connect.ok());
  EXPECT_EQ(connect->host, "db");
  EXPECT_EQ(connect->port, "443");

  auto speed = ValidateTest({.type = TestType::kSpeed, .source = "2", .destinationAgent = "1", .duration = "-5"}, agents);
  ASSERT_TRUE(speed.ok());
  EXPECT_EQ(speed->seconds, 1) << "the speed length rule applies to every caller";
  EXPECT_EQ(speed->destinationAgent->FQDN, "new.example");

  // The first row has both a port that is not a number and an unknown source, so its error shows
  // which check runs first. The fourth row names no destination agent: a speed test needs an agent
  // at both ends.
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


// The series of a ping or connect test follows the agent's rules, so that a refused value is
// said on the form and never reaches an agent.
TEST(TestRequest, SeriesOfCountAndInterval) {
  // The last two fields are the text that is passed on, not the text typed: " 100 " is trimmed and
  // "2.50" is shortened to "2.5". Refused rows leave them out, which makes them empty, and the
  // loop moves on before reading them.
  struct Case {
    std::string count, interval;
    std::string error;  // empty: accepted
    std::string sentCount, sentInterval;
  } cases[] = {
      {"", "", "", "", ""},
      {" 100 ", "0.2", "", "100", "0.2"},
      {"1000", "0.3", "", "1000", "0.3"},
      {"1", "", "", "1", ""},
      {"5", "2.50", "", "5", "2.5"},
      {"0", "", "Invalid count 0: a whole number from 1 to 1000 is allowed"},
      {"1001", "", "Invalid count 1001: a whole number from 1 to 1000 is allowed"},
      {"2.5", "", "Invalid count 2.5: a whole number from 1 to 1000 is allowed"},
      {"many", "", "Invalid count many: a whole number from 1 to 1000 is allowed"},
      {"10", "0.1", "Invalid interval 0.1: at least 0.2 seconds is allowed"},
      {"10", "1e1", "Invalid interval 1e1: at least 0.2 seconds is allowed"},
      {"10", "nan", "Invalid interval nan: at least 0.2 seconds is allowed"},
      {"", "1", "Invalid interval: it needs a count"},
      {"1000", "1", "Invalid series: count times interval is 1000 seconds, at most 300 are allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count + "|" + c.interval);
    Result<SeriesAsk> s = SeriesAskOf(c.count, c.interval);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message(), c.error);
      EXPECT_EQ(s.error().kind, ErrorKind::kInvalid);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(s->count, c.sentCount);
    EXPECT_EQ(s->interval, c.sentInterval);
  }
  // The span counts the gaps between probes, one fewer than the count: 999 gaps of 0.3 seconds are
  // 299700 ms. Without an interval a gap is one second, so a count of 3 gives 2000 ms. The limit
  // in the table uses count times interval instead, so 1000 times 0.3 is exactly 300 and still
  // passes.
  EXPECT_EQ(SeriesSpan(SeriesAskOf("1000", "0.3").value()), std::chrono::milliseconds(299700));
  EXPECT_EQ(SeriesSpan(SeriesAskOf("3", "").value()), std::chrono::milliseconds(2000));
  EXPECT_EQ(SeriesSpan(SeriesAsk{}), std::chrono::milliseconds(0));

  // ValidateTest refuses a bad series of ping and connect, and does not read one for speed.
  const std::vector<Agent> agents{Agent{.ID = "1", .FQDN = "a"}, Agent{.ID = "2", .FQDN = "b"}};
  Result<ValidTest> bad = ValidateTest({.type = TestType::kPing, .source = "1", .destination = "h", .count = "0"}, agents);
  EXPECT_EQ(bad.message(), "Invalid count 0: a whole number from 1 to 1000 is allowed");
  // The count "0" refused for ping just above passes here, and the series stays empty. The missing
  // duration is no error either, since the length rule turns empty text into 1 second.
  Result<ValidTest> speed =
      ValidateTest({.type = TestType::kSpeed, .source = "1", .destinationAgent = "2", .count = "0"}, agents);
  ASSERT_TRUE(speed.ok());
  EXPECT_TRUE(speed->series.empty());
}

}  // namespace
}  // namespace pv::server
