// The ping and TCP connect test endpoints.
#include "agent/reachability_tests.h"

#include <thread>

#include "common/net/net_probe.h"
#include "common/net/pinger.h"
#include "common/http/decode_json_body.h"
#include "common/base/duration_text.h"
#include "common/base/process_log.h"
#include "common/json/records.h"

namespace pv::agent {
namespace {

constexpr std::chrono::milliseconds kPingWindow{2000};
constexpr std::chrono::milliseconds kConnectLimit{2000};

ResultDataStruct reachable(std::string value) { return ResultDataStruct{"RTT", "up", "ms", std::move(value)}; }
ResultDataStruct unreachable() { return ResultDataStruct{"", "down", "", ""}; }

// Starts an answer record and decodes the body into `input`; false when the body was refused
// (the refusal has been answered).
bool beginTest(http::ResponseWriter& w, http::Request& r, const char* logLine, RequestInput& input) {
  w.header().set("Content-Type", "application/json; charset=UTF-8");
  Log(logLine + http::BasicAuth(r).username);  // whole, even with a NUL byte in the name
  BodyDecodeResult decoded = decodeJSONBody(w, r, input);
  if (!decoded.ok()) {
    AnswerBodyError(w, decoded);
    return false;
  }
  return true;
}

// The answer record of a test, echoing the inputs it used (the others stay empty).
TestActionStruct answerFor(const char* type, const RequestInput& input, bool usesPort) {
  TestActionStruct answer;
  answer.type = type;
  answer.Inputs.Body.hostname = input.hostname;
  if (usesPort) answer.Inputs.Body.port = input.port;
  answer.Inputs.Body.comment = input.comment;
  return answer;
}

// Completes the answer with its outcome and its one result item, and writes it.
void finish(http::ResponseWriter& w, TestActionStruct& answer, const char* status, std::string message,
            ResultDataStruct item) {
  answer.status = status;
  answer.message = std::move(message);
  answer.Data = std::vector<ResultDataStruct>{std::move(item)};
  WriteJSONRecord(w, answer);
}

}  // namespace

std::string PingValue(std::chrono::nanoseconds rtt) {
  std::string text = DurationText(rtt);
  if (size_t s = text.find('s'); s != std::string::npos) text.erase(s, 1);
  return text;
}

void TestPingPost(http::ResponseWriter& w, http::Request& r) {
  RequestInput input;
  if (!beginTest(w, r, "Ping test initiated by ", input)) return;

  TestActionStruct answer = answerFor("Ping", input, false);
  auto resolved = ResolveIPv4(input.hostname);
  if (!resolved.ok()) {
    Trace("Failed to resolve");
    finish(w, answer, "failed", "Failed to resolve hostname or IP", unreachable());
    return;
  }

  ResultDataStruct item = unreachable();
  if (resolved->unspecified) {
    // No address to send to: the window passes without a reply.
    std::this_thread::sleep_for(kPingWindow);
  } else {
    PingEvent event = FirstPingEvent(resolved->address, kPingWindow);
    if (event.kind == PingEventKind::kReply) item = reachable(PingValue(event.rtt));
  }
  finish(w, answer, "success", "", item);
}

void TestConnectPost(http::ResponseWriter& w, http::Request& r) {
  RequestInput input;
  if (!beginTest(w, r, "Connect test initiated by ", input)) return;

  TestActionStruct answer = answerFor("Connect", input, true);
  auto elapsed = TcpConnect(input.hostname + ":" + input.port, kConnectLimit);
  if (!elapsed.ok()) {
    Logf("Failed to connect to %s", input.hostname.c_str());
    finish(w, answer, "failed", "Failed to perform TCP connect to " + input.hostname, unreachable());
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count();
  finish(w, answer, "success", "", reachable(std::to_string(ms)));
}

}  // namespace pv::agent
