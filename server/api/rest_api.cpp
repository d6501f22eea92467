// The server's REST handlers.
#include "server/api/rest_api.h"

#include <cstdio>
#include <thread>

#include "common/base/duration_text.h"
#include "common/base/process_log.h"
#include "common/base/text.h"
#include "common/http/decode_json_body.h"
#include "common/http/series_members.h"
#include "common/json/records.h"
#include "common/net/net_probe.h"
#include "common/net/pinger.h"
#include "server/dispatch/job_dispatch.h"
#include "server/dispatch/test_request.h"
#include "server/jobs/job_files.h"

namespace pv::server {
namespace {

// Answers the REST calls by decoding a JSON body, checking it, running or dispatching the test and
// writing a JSON record. The ping runs in the handler itself, as a single probe or as a series,
// and blocks until it is over. Jobs and speed tests take another path: a TestRequest goes through
// ValidateTest and StartTest, and a DispatchWatch lets the handler wait a limited time for the
// outcome. Input is refused before StartTest, so a rejected body starts no work. Speed requests
// are read back from ctx.speedTests by their uuid.
constexpr std::chrono::milliseconds kPingWindow{2000};
// Time to send an answer once what it waited for is in.
constexpr std::chrono::seconds kAnswerMargin{10};

void setJSONType(http::ResponseWriter& w) { w.header().set("Content-Type", "application/json; charset=UTF-8"); }

ResultDataStruct downItem() { return ResultDataStruct{"", "down", "", ""}; }

// The server's own ping series: sent from here, answered with the original members and the
// series' members after them.
void pingSeries(http::ResponseWriter& w, PingActionStruct& answer, const Result<ResolvedIPv4>& resolved,
                const SeriesPlan& plan) {
  // Extended before the first probe, because nothing is written until the whole series has ended.
  w.extendWriteLimit(SeriesLength(plan) + kAnswerMargin);
  ResultDataStruct item = downItem();
  std::string members;
  if (!resolved.ok()) {
    Trace("Failed to resolve");
    answer.status = "failed";
    answer.message = "Failed to resolve hostname or IP";
    members = SeriesMembers(plan, {}, Summarize({})) + "," + ClockMembers(PingClock(true));
  } else {
    // The callback lets the series see that the connection is closing, so that it need not run on
    // to its full length.
    PingSeriesResult result = PingSeriesTo(*resolved, plan, [&w] { return w.closing(); });
    const SeriesSummary summary = Summarize(result.times);
    members = SeriesMembers(plan, result.times, summary) + "," + ClockMembers(PingClock(result.kernelStamps, result.kernelSendStamps));
    // The mean is used only when a reply came in; with none, the item stays "down".
    if (summary.received > 0) item = ResultDataStruct{"RTT", "up", "ms", DurationText(summary.avg)};
    // An error does not discard what was measured: the status becomes "failed", while the item and
    // the series members keep the replies received before it.
    if (!result.error.ok()) {
      Log("Ping series to " + answer.Inputs.Body.hostname + " ended: " + result.error.message());
      answer.status = "failed";
      answer.message = result.error.message();
    }
  }
  answer.Data = std::vector<ResultDataStruct>{item};
  WriteJSON(w, WithMembers(json::Encode(answer), members));
}

// A number of a request body as the form would have it typed ("3", "0.2"); empty when left out.
std::string numberField(double v) {
  // NaN is how the input structs mark a number left out. Ten significant digits hide the binary
  // remainder of a double: 0.2 becomes "0.2", and 2.5 stays "2.5", so a refusal can quote it as
  // the caller wrote it.
  if (std::isnan(v)) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

}  // namespace

void TestPingPost(ServerContext&, http::ResponseWriter& w, http::Request& r) {
  setJSONType(w);
  Log("Ping test initiated by " + http::BasicAuth(r).username);
  ServerPingInputs input;
  BodyDecodeResult decoded = decodeJSONBody(w, r, input);
  if (!decoded.ok()) {
    AnswerBodyError(w, decoded);
    return;
  }
  // The series by the agent's own rules and words; none without "count".
  ProbeRequest probe;
  // Both may still be NaN here. The series rules are checked before the host is resolved, so a bad
  // series is refused without a lookup.
  probe.count = input.count;
  probe.interval = input.interval;
  Result<std::optional<SeriesPlan>> series = SeriesPlanOf(probe, kPingWindow);
  if (!series.ok()) {
    http::Error(w, series.message(), 400);
    return;
  }
  PingActionStruct answer;
  answer.type = "Ping";
  answer.status = "success";
  answer.Inputs.Body = PingInputs{input.hostname, input.comment};
  auto resolved = ResolveIPv4(input.hostname);
  // The outer Result is known to be ok here; the inner optional is empty without a count, and then
  // the single ping below runs.
  if (*series) return pingSeries(w, answer, resolved, **series);
  ResultDataStruct item = downItem();
  if (!resolved.ok()) {
    Trace("Failed to resolve");
    answer.status = "failed";
    answer.message = "Failed to resolve hostname or IP";
  } else if (resolved->unspecified) {
    std::this_thread::sleep_for(kPingWindow);  // nothing to send to: the window passes silently
  } else {
    // Waits up to the window for the first event. An event other than a reply leaves the item
    // "down" with the status still "success": the test ran, the host did not answer.
    PingEvent event = FirstPingEvent(resolved->address, kPingWindow);
    if (event.kind == PingEventKind::kReply) item = ResultDataStruct{"RTT", "up", "ms", DurationText(event.rtt)};
  }
  answer.Data = std::vector<ResultDataStruct>{item};
  WriteJSONRecord(w, answer);
}

void StartJobPost(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  setJSONType(w);
  JobInputs input;
  BodyDecodeResult decoded = decodeJSONBody(w, r, input);
  if (!decoded.ok()) {
    AnswerBodyError(w, decoded);
    return;
  }
  const std::optional<TestType> type = TestTypeOf(input.type);
  // The empty optional is tested first, as it must not be dereferenced when the type is unknown.
  if (!type || *type == TestType::kSpeed) {
    http::Error(w, "Invalid test type \"" + input.type + "\": ping or connect is allowed (a speed test starts at "
                   "POST /rest/v1/speed/{AgentID})", 400);
    return;
  }
  // The two sides are equal when both fields are given and when neither is, so this one test
  // refuses both cases.
  if (input.DestinationAgentID.empty() == input.hostname.empty()) {
    http::Error(w, "Invalid destination: give either DestinationAgentID or hostname", 400);
    return;
  }
  TestRequest request;
  request.type = *type;
  request.source = input.SourceAgentID;
  request.destinationAgent = input.DestinationAgentID;
  request.destination = input.hostname;
  // A port sent along with a ping is left out of the request, so it plays no part in the check.
  if (*type == TestType::kConnect) request.port = input.port;
  request.count = numberField(input.count);
  request.interval = numberField(input.interval);
  request.actingUser = http::BasicAuth(r).username;
  Result<ValidTest> test = ValidateTest(request, ctx.config.Agents());
  if (!test.ok()) {
    http::Error(w, test.message(), 400);
    return;
  }
  Log(std::string(*type == TestType::kPing ? "Ping" : "Connect") + " test initiated by " + request.actingUser);
  // Ownership is shared because this handler can stop waiting before the dispatch has ended.
  auto watch = std::make_shared<DispatchWatch>();
  if (Result<SpeedTestStruct> started = StartTest(ctx, *test, watch); !started.ok()) {
    http::Error(w, started.message(), 503);
    return;
  }
  // A series holds its call for its whole span: the answer waits for that too.
  const std::chrono::milliseconds wait = kStartReportWait + SeriesSpan(test->series);
  w.extendWriteLimit(wait + kAnswerMargin);
  // This answer stands if the wait below runs out without an outcome.
  StartedJob answer{"", "running", "", ""};
  if (const std::optional<DispatchOutcome> outcome = watch->Wait(wait)) {
    // No job ID: no job could be saved, and the failure says why.
    answer = StartedJob{outcome->jobID, "", outcome->jobID.empty() ? "failed" : "", outcome->failure};
    // The stored record, when it can be read, is the source of State, Status and Reason; otherwise
    // the reason from the outcome stays.
    if (!outcome->jobID.empty()) {
      if (const StoredJob stored = ReadJob(ctx.store, KeyFromJobID(outcome->jobID)); stored.report.ok) {
        answer.State = stored.job.State;
        answer.Status = stored.job.Status;
        answer.Reason = stored.job.Reason;
      }
    }
  }
  std::string detail = std::string(TestTypeName(*type)) + " from " + test->source.ID + " to " + test->host;
  if (*type == TestType::kConnect) detail += ":" + test->port;
  if (!test->series.empty()) detail += ", " + test->series.count + " probes";
  // Recorded after the wait, so that the entry can name the job. A detail reads, for example,
  // "connect from 1 to db.lab:5432", with ", 5 probes" added for a series of five.
  RecordChange(ctx, r, "job.start", answer.JobID, detail);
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
  // The agent in the path is the test's destination, and the one in the body its source.
  request.destinationAgent = r.vars["AgentID"];
  request.duration = input.duration;
  request.streams = input.streams;
  request.actingUser = http::BasicAuth(r).username;
  Result<ValidTest> test = ValidateTest(request, ctx.config.Agents());
  // The message text decides the status: the streams rule answers 400, every other refusal 404.
  // Both places must therefore use the same constant.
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
    // Looked up again because *started is a copy from before the dispatch ended. If the request is
    // no longer found, that earlier copy is the answer.
    if (auto now = ctx.speedTests.FindAndSweep(started->uuid, SpeedClock::now())) answer = std::move(*now);
  }
  WriteJSONRecord(w, answer);
}

void TestSpeedGet(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  setJSONType(w);
  const std::string reference = r.vars["Reference"];
  Log("Get Speed test result requested by " + http::BasicAuth(r).username);
  w.writeHeader(200);
  // An unknown reference is no error here: the status is already 200, and the body is a default
  // record.
  WriteJSONRecord(w, ctx.speedTests.FindAndSweep(reference, SpeedClock::now()).value_or(SpeedTestStruct{}));
}

}  // namespace pv::server
