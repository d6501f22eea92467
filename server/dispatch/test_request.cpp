// The check of a test request.
#include "server/dispatch/test_request.h"

#include "server/jobs/speed_figures.h"

#include "common/base/text.h"

namespace pv::server {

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
  if (!seconds || *seconds < kMinSpeedSeconds) return {kMinSpeedSeconds, "Invalid duration, used 1 second default"};
  if (*seconds > kMaxSpeedSeconds) return {kMaxSpeedSeconds, "Maximum duration exceeded"};
  return {*seconds, ""};
}

Result<int> SpeedStreamsOf(std::string_view text) {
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
  if (!source || (!request.destinationAgent.empty() && !destination)) return unknownAgent;
  test.source = *source;
  if (destination) test.destinationAgent = *destination;
  if (request.type == TestType::kSpeed) {
    if (!destination) return unknownAgent;
    test.seconds = SpeedLengthOf(request.duration).seconds;
    Result<int> streams = SpeedStreamsOf(request.streams);
    if (!streams.ok()) return streams.error();
    test.streams = *streams;
    return test;
  }
  test.host = destination ? destination->FQDN : request.destination;
  return test;
}

}  // namespace pv::server
