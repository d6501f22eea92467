// The check of a test request.
#include "server/dispatch/test_request.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include "server/jobs/speed_figures.h"

#include "common/base/text.h"

namespace pv::server {

// Turns the texts of a test request into checked values, refusing bad ones with kInvalid errors.
// ValidateTest is the entry point: it resolves the agents, then takes the speed branch (length and
// streams) or the ping and connect branch (host and series), using the smaller parsers for each
// text. Speed lengths are clamped, whereas counts, intervals and streams out of range are refused.
// Checked numbers that stay texts are written out again from their parsed values.
std::string_view TestTypeName(TestType type) {
  switch (type) {
    case TestType::kPing: return "ping";
    case TestType::kConnect: return "connect";
    case TestType::kSpeed: break;
  }
  return "speed";
}

std::optional<TestType> TestTypeOf(std::string_view text) {
  if (text == "ping") return TestType::kPing;
  if (text == "connect") return TestType::kConnect;
  if (text == "speed") return TestType::kSpeed;
  return std::nullopt;
}

SpeedLength SpeedLengthOf(std::string_view text) {
  const std::optional<std::int64_t> seconds = ParseDecimalInt(text);
  // Text that does not read is treated like a number below the minimum: "abc" and "0" both give 1,
  // while "45" gives 30 below.
  if (!seconds || *seconds < kMinSpeedSeconds) return {kMinSpeedSeconds, "Invalid duration, used 1 second default"};
  if (*seconds > kMaxSpeedSeconds) return {kMaxSpeedSeconds, "Maximum duration exceeded"};
  return {*seconds, ""};
}

Result<SeriesAsk> SeriesAskOf(std::string_view countText, std::string_view intervalText) {
  countText = TrimSpace(countText);
  intervalText = TrimSpace(intervalText);
  if (countText.empty()) {
    if (!intervalText.empty()) return Error{"Invalid interval: it needs a count", ErrorKind::kInvalid};
    return SeriesAsk{};
  }
  const std::optional<std::int64_t> count = ParseDecimalInt(countText);
  if (!count || *count < 1 || *count > kMaxSeriesCount)
    return Error{"Invalid count " + std::string(countText) + ": a whole number from 1 to 1000 is allowed",
                 ErrorKind::kInvalid};
  // Stands in for an empty interval in the total below, so a count of 400 alone is refused as 400
  // seconds.
  double interval = 1;
  if (!intervalText.empty()) {
    const auto [end, ec] = std::from_chars(intervalText.data(), intervalText.data() + intervalText.size(), interval,
                                           std::chars_format::fixed);
    // The end check refuses trailing text such as "1s", and "1e2", where fixed format stops at the
    // "e". from_chars also reads "inf" and "nan"; a NaN would pass both this minimum and the later
    // total, as its comparisons are false.
    if (ec != std::errc() || end != intervalText.data() + intervalText.size() || !std::isfinite(interval) ||
        interval < kMinSeriesInterval)
      return Error{"Invalid interval " + std::string(intervalText) + ": at least 0.2 seconds is allowed",
                   ErrorKind::kInvalid};
  }
  if (const double total = static_cast<double>(*count) * interval; total > kMaxSeriesSeconds) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", total);
    return Error{std::string("Invalid series: count times interval is ") + seconds +
                     " seconds, at most 300 are allowed",
                 ErrorKind::kInvalid};
  }
  // The numbers as the agent's body takes them: no sign, no leading zeros.
  char shown[32];
  // With a count of at least 1 and a total of at most 300, the interval is at most 300, so %g
  // writes no exponent: "00.50" becomes "0.5". An empty interval stays empty and leaves the
  // default to the agent.
  std::snprintf(shown, sizeof shown, "%g", interval);
  return SeriesAsk{std::to_string(*count), intervalText.empty() ? "" : std::string(shown)};
}

std::chrono::milliseconds SeriesSpan(const SeriesAsk& series) {
  const std::optional<std::int64_t> count = ParseDecimalInt(series.count);
  // Only the gaps between probes count: 5 probes at 0.2 s span 4 × 0.2 s, or 800 ms.
  if (!count || *count < 2) return std::chrono::milliseconds(0);
  double interval = 1;
  if (!series.interval.empty()) std::from_chars(series.interval.data(), series.interval.data() + series.interval.size(), interval);
  return std::chrono::milliseconds(std::llround(static_cast<double>(*count - 1) * interval * 1000));
}

Result<int> SpeedStreamsOf(std::string_view text) {
  // Zero comes only from empty text, since "0" is refused below; it can therefore mean "not
  // asked".
  if (text.empty()) return 0;
  const std::optional<std::int64_t> n = ParseDecimalInt(text);
  if (!n || *n < 1 || *n > kMaxSpeedStreams) return Error{std::string(kStreamsRangeMessage), ErrorKind::kInvalid};
  return static_cast<int>(*n);
}

Result<ValidTest> ValidateTest(const TestRequest& request, const std::vector<Agent>& agents) {
  ValidTest test;
  test.type = request.type;
  test.actingUser = request.actingUser;
  test.schedule = request.schedule;
  if (request.type == TestType::kConnect) {
    const std::optional<std::int64_t> port = ParseDecimalInt(request.port);
    if (!port) return Error{"Invalid port", ErrorKind::kInvalid};
    test.port = std::to_string(*port);
  }
  const Error unknownAgent{"Invalid Source or Destination", ErrorKind::kInvalid};
  const Agent* source = FindAgent(agents, request.source);
  const Agent* destination = request.destinationAgent.empty() ? nullptr : FindAgent(agents, request.destinationAgent);
  // A null destination means either none named or none found; testing the ID's text tells them
  // apart, and only the second is refused here.
  if (!source || (!request.destinationAgent.empty() && !destination)) return unknownAgent;
  // Agents are copied, so the result does not depend on the caller's vector staying alive.
  test.source = *source;
  if (destination) test.destinationAgent = *destination;
  if (request.type == TestType::kSpeed) {
    // An unknown ID was refused above, so null here means that no destination agent was named.
    if (!destination) return unknownAgent;
    // The note is not kept: a length out of range runs at the nearest limit without an error.
    test.seconds = SpeedLengthOf(request.duration).seconds;
    Result<int> streams = SpeedStreamsOf(request.streams);
    if (!streams.ok()) return streams.error();
    // One stream is the original test exactly, asked for without the member, so that a fetching
    // agent that knows no streams takes it.
    test.streams = *streams == 1 ? 0 : *streams;
    // Returns before the host and series are set, so both stay empty for a speed test.
    return test;
  }
  // A destination agent takes precedence over a host given in the same request.
  test.host = destination ? destination->FQDN : request.destination;
  Result<SeriesAsk> series = SeriesAskOf(request.count, request.interval);
  if (!series.ok()) return series.error();
  test.series = *series;
  return test;
}

}  // namespace pv::server
