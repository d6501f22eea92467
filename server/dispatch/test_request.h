// A test to start, in the one form that the new-job form, the REST API and the schedules all
// build, and the one check that turns it into a test the dispatch can run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "server/config/server_config.h"

namespace pv::server {

enum class TestType { kPing, kConnect, kSpeed };

// "ping", "connect", "speed"; and back (nullopt for any other text).
std::string_view TestTypeName(TestType type);
std::optional<TestType> TestTypeOf(std::string_view text);

// A test as asked for: agent IDs and texts as the caller gave them.
struct TestRequest {
  TestType type = TestType::kPing;
  std::string source;            // the agent that runs it; speed: the sending agent
  std::string destinationAgent;  // an agent ID, or empty for a host; speed: the fetching agent
  std::string destination;       // ping and connect without a destination agent: the host
  std::string port;              // connect
  std::string duration;          // speed: the test length in seconds, as text
  std::string actingUser;        // who asked, for the log ("" when not known)
  std::string schedule;          // the schedule it is a run of; empty for a one-off test
  std::string count;             // ping and connect: probes in a series; empty for one probe
  std::string interval;          // seconds between a series' probes; empty for the default
  std::string streams;           // speed: parallel streams, as text; empty: not asked (the single-stream test)
};

// The length of speed tests, in whole seconds.
inline constexpr std::int64_t kMinSpeedSeconds = 1;
inline constexpr std::int64_t kMaxSpeedSeconds = 30;

// The one rule for a speed test's length: a decimal integer from 1 to 30. Text that does not
// read, or a number below 1, gives 1 and the note "Invalid duration, used 1 second default"; a
// number above 30 gives 30 and the note "Maximum duration exceeded"; otherwise no note.
struct SpeedLength {
  std::int64_t seconds = kMinSpeedSeconds;
  std::string note;
};
SpeedLength SpeedLengthOf(std::string_view text);

// A probe series as asked of an agent: the count and interval as the request body's numbers
// ("5", "0.2"); both empty for the single probe.
struct SeriesAsk {
  std::string count;
  std::string interval;  // empty: the agent's default of 1 s
  bool empty() const { return count.empty(); }
};

// The agent's limits of a series.
inline constexpr std::int64_t kMaxSeriesCount = 1000;
inline constexpr double kMinSeriesInterval = 0.2;
inline constexpr double kMaxSeriesSeconds = 300;

// The series of a count and an interval as a form or a schedule gives them (blanks trimmed),
// by the agent's rules: a whole number of probes from 1 to 1000, an interval of at least 0.2
// seconds (1 when empty) and only with a count, count × interval at most 300 s. Errors
// (kInvalid), as the agent words them: "Invalid count 0: a whole number from 1 to 1000 is
// allowed", "Invalid interval 0.1: at least 0.2 seconds is allowed", "Invalid interval: it needs
// a count", "Invalid series: count times interval is 1000 seconds, at most 300 are allowed".
Result<SeriesAsk> SeriesAskOf(std::string_view count, std::string_view interval);

// The longest a series takes at the agent: (count − 1) × interval; zero for a single probe.
std::chrono::milliseconds SeriesSpan(const SeriesAsk& series);

// A checked test: the agents copied from the registry, the values in their final form.
struct ValidTest {
  TestType type = TestType::kPing;
  Agent source;                         // speed: the sending agent
  std::optional<Agent> destinationAgent;  // speed: the fetching agent
  std::string host;                     // ping and connect: where to (a destination agent's FQDN)
  std::string port;                     // connect: the port as a decimal number
  std::int64_t seconds = 0;             // speed
  std::string actingUser;
  std::string schedule;
  SeriesAsk series;                     // ping and connect
  int streams = 0;                      // speed: 2 to 16 parallel streams; 0: the single-stream test
};

// The rule for a speed test's parallel streams: empty (not asked) gives 0; otherwise a decimal
// integer from 1 to 16. Error (kInvalid): kStreamsRangeMessage.
inline constexpr std::string_view kStreamsRangeMessage = "Invalid streams: a whole number from 1 to 16 is allowed";
Result<int> SpeedStreamsOf(std::string_view text);

// Checks `request` against the registry `agents`, each agent found by FindAgent (the last one
// with the ID). Errors (kInvalid), in the order they are checked: "Invalid port" (connect: a
// port that is not a decimal integer), "Invalid Source or Destination" (the source agent, a
// named destination agent, or for speed either agent, is not registered), then the series of a
// ping or connect test (SeriesAskOf; a speed test's count is not read); kStreamsRangeMessage (a
// speed test's streams). A speed test of one stream is the single-stream test: streams 0.
Result<ValidTest> ValidateTest(const TestRequest& request, const std::vector<Agent>& agents);

}  // namespace pv::server
