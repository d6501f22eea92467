// The server's REST handlers.
#include "server/rest_api.h"

#include <thread>

#include "common/base/duration_text.h"
#include "common/base/process_log.h"
#include "common/base/text.h"
#include "common/http/decode_json_body.h"
#include "common/json/records.h"
#include "common/net/net_probe.h"
#include "common/net/pinger.h"
#include "server/job_dispatch.h"
#include "server/job_pages.h"
#include "server/speed_tests.h"

namespace pv::server {
namespace {

// Bounds the wait for a ping reply and is also the sleep for an unspecified address, so a silent
// host and an unspecified one both take about two seconds to answer as down.
constexpr std::chrono::milliseconds kPingWindow{2000};
constexpr std::int64_t kMaxSpeedSeconds = 30;

void setJSONType(http::ResponseWriter& w) { w.header().set("Content-Type", "application/json; charset=UTF-8"); }

ResultDataStruct downItem() { return ResultDataStruct{"", "down", "", ""}; }

}  // namespace

// Text that does not parse counts as one second, and the cap applies after that: "90" gives 30,
// "fast" and "" give 1.
std::int64_t SpeedRequestSeconds(const std::string& duration) {
  return std::min(ParseDecimalInt(duration).value_or(1), kMaxSpeedSeconds);
}

// The item starts as down and turns up only on a reply within the window. The status tells whether
// the ping could be tried, not whether the host answered: a silent host is still "success", and
// only a failed lookup makes it "failed".
void TestPingPost(http::ResponseWriter& w, http::Request& r) {
  setJSONType(w);
  Logf("Ping test initiated by %s", http::BasicAuth(r).username.c_str());
  PingInputs input;
  BodyDecodeResult decoded = decodeJSONBody(w, r, input);
  if (!decoded.ok()) {
    AnswerBodyError(w, decoded);
    return;
  }
  PingActionStruct answer;
  answer.type = "Ping";
  answer.status = "success";
  answer.Inputs.Body = input;
  ResultDataStruct item = downItem();
  auto resolved = ResolveIPv4(input.hostname);
  if (!resolved.ok()) {
    Trace("Failed to resolve");
    answer.status = "failed";
    answer.message = "Failed to resolve hostname or IP";
  } else if (resolved->unspecified) {
    std::this_thread::sleep_for(kPingWindow);  // nothing to send to: the window passes silently
  } else {
    PingEvent event = FirstPingEvent(resolved->address, kPingWindow);
    if (event.kind == PingEventKind::kReply) item = ResultDataStruct{"RTT", "up", "ms", DurationText(event.rtt)};
  }
  answer.Data = std::vector<ResultDataStruct>{item};
  WriteJSONRecord(w, answer);
}

void TestSpeedPost(http::ResponseWriter& w, http::Request& r) {
  setJSONType(w);
  Logf("Speed test initiated by %s", http::BasicAuth(r).username.c_str());
  SpeedInputs input;
  BodyDecodeResult decoded = decodeJSONBody(w, r, input);
  if (!decoded.ok()) {
    AnswerBodyError(w, decoded);
    return;
  }
  // The source comes from the body and the destination from the path. If either is unknown the
  // request ends in 404 before a test is stored or started.
  AgentPair agents = FindAgents(input.SourceAgentID, r.vars["AgentID"]);
  if (!agents.source || !agents.destination) {
    w.writeHeader(404);
    return;
  }
  SpeedTestStruct test;
  test.SourceAgent = *agents.source;
  test.FetchingAgent = *agents.destination;
  test.State = "pending";
  test.Duration = std::to_string(SpeedRequestSeconds(input.duration));
  // Copied before the move below empties `test`, so the caller gets the pending record whatever
  // the started test does meanwhile.
  SpeedTestStruct answer = test;
  StartTestSpeed(AddSpeedTest(std::move(test)));
  WriteJSONRecord(w, answer);
}

void TestSpeedGet(http::ResponseWriter& w, http::Request& r) {
  setJSONType(w);
  const std::string reference = r.vars["Reference"];
  Logf("Get Speed test result requested by %s", http::BasicAuth(r).username.c_str());
  // The status is 200 for an unknown reference too: the body is then an empty record. Each lookup
  // also sweeps old tests out of the list.
  w.writeHeader(200);
  WriteJSONRecord(w, FindSpeedTestAndSweep(reference, SpeedClock::now()).value_or(SpeedTestStruct{}));
}

}  // namespace pv::server
