// The server's REST handlers.
#include "server/api/rest_api.h"

#include <thread>

#include "common/base/duration_text.h"
#include "common/base/process_log.h"
#include "common/base/text.h"
#include "common/http/decode_json_body.h"
#include "common/json/records.h"
#include "common/net/net_probe.h"
#include "common/net/pinger.h"
#include "server/dispatch/job_dispatch.h"
#include "server/dispatch/test_request.h"

namespace pv::server {
namespace {

constexpr std::chrono::milliseconds kPingWindow{2000};

void setJSONType(http::ResponseWriter& w) { w.header().set("Content-Type", "application/json; charset=UTF-8"); }

ResultDataStruct downItem() { return ResultDataStruct{"", "down", "", ""}; }

}  // namespace

void TestPingPost(ServerContext&, http::ResponseWriter& w, http::Request& r) {
  setJSONType(w);
  Log("Ping test initiated by " + http::BasicAuth(r).username);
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

void TestSpeedPost(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  setJSONType(w);
  Log("Speed test initiated by " + http::BasicAuth(r).username);
  SpeedInputs input;
  BodyDecodeResult decoded = decodeJSONBody(w, r, input);
  if (!decoded.ok()) {
    AnswerBodyError(w, decoded);
    return;
  }
  TestRequest request;
  request.type = TestType::kSpeed;
  request.source = input.SourceAgentID;
  request.destinationAgent = r.vars["AgentID"];
  request.duration = input.duration;
  request.streams = input.streams;
  request.actingUser = http::BasicAuth(r).username;
  Result<ValidTest> test = ValidateTest(request, ctx.config.Agents());
  if (!test.ok() && test.message() == kStreamsRangeMessage) {
    http::Error(w, test.message(), 400);
    return;
  }
  if (!test.ok()) {
    w.writeHeader(404);
    return;
  }
  auto watch = std::make_shared<DispatchWatch>();
  Result<SpeedTestStruct> started = StartTest(ctx, *test, watch);
  if (!started.ok()) {
    http::Error(w, started.message(), 503);
    return;
  }
  // Once the dispatch has ended within the wait, the answer is the request as it then stands:
  // its state ("failed" when the fetching agent did not take the test), job ID and reason.
  SpeedTestStruct answer = *started;
  if (watch->Wait(kStartReportWait)) {
    if (auto now = ctx.speedTests.FindAndSweep(started->uuid, SpeedClock::now())) answer = std::move(*now);
  }
  WriteJSONRecord(w, answer);
}

void TestSpeedGet(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  setJSONType(w);
  const std::string reference = r.vars["Reference"];
  Log("Get Speed test result requested by " + http::BasicAuth(r).username);
  w.writeHeader(200);
  WriteJSONRecord(w, ctx.speedTests.FindAndSweep(reference, SpeedClock::now()).value_or(SpeedTestStruct{}));
}

}  // namespace pv::server
