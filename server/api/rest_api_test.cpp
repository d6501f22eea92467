// The REST routes: the speed routes (the one length rule, the reference given out and read back,
// the outcome of a dispatch that failed), the server's own ping with and without a series, and
// ping and connect jobs started on an agent.
#include "server/api/rest_api.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/base/base64.h"
#include "common/base/process_log.h"
#include "common/base/uuid.h"
#include "common/http/series_members.h"
#include "server/dispatch/test_request.h"
#include "server/jobs/job_files.h"
#include "server/testing/server_test_kit.h"

namespace pv::server {
namespace {

http::Request jsonRequest(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& var, const std::string& value) {
  http::Request r = test::FormRequest(method, path);
  r.vars[var] = value;
  if (!body.empty()) {
    r.headers.set("Content-Type", "application/json");
    r.bodyReader = [body](std::size_t) { return Result<http::Body>(http::Body{body, false}); };
  }
  return r;
}

// Uses EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
// After a decoding failure the caller goes on with whatever was filled in.
SpeedTestStruct decoded(const std::string& body) {
  SpeedTestStruct s;
  EXPECT_TRUE(json::DecodeLenient(body, s).ok) << body;
  return s;
}

TEST(RestSpeed, StartsWithTheOneLengthRuleAndReadsBackByReference) {
  // Nothing listens on port 1: the dispatch fails at once.
  test::TestServer server({{.ID = "1", .FQDN = "127.0.0.1", .Port = "1"}, {.ID = "2", .FQDN = "127.0.0.1", .Port = "1"}});
  ServerContext& ctx = *server.ctx;
  struct Case {
    const char* duration;
    const char* seconds;
  } cases[] = {{"5", "5"}, {"90", "30"}, {"fast", "1"}, {"-5", "1"}, {"0", "1"}, {"+7", "7"}};
  // The table walks the length rule: 90 is cut to 30, while text, a negative number and zero all
  // become 1. A leading plus sign is accepted, so "+7" gives 7.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    http::ResponseRecorder w;
    http::Request r = jsonRequest("POST", "/rest/v1/speed/2",
                                  std::string(R"({"SourceAgentID":"1","duration":")") + c.duration + "\"}", "AgentID", "2");
    TestSpeedPost(ctx, w, r);
    ASSERT_EQ(w.status, 200) << w.body;
    SpeedTestStruct made = decoded(w.body);
    EXPECT_EQ(made.Duration, c.seconds);
    // The answer waited for the dispatch: it says that the test did not start, why, and its job.
    EXPECT_EQ(made.State, "failed");
    EXPECT_EQ(made.Reason, "connection refused");
    ASSERT_TRUE(IsCanonicalUUID(made.uuid)) << made.uuid;
    // The job is read from the store, not from the answer, to show that the failure was saved
    // under the ID given out.
    JobInfo job = ReadJob(ctx.store, KeyFromJobID(made.JobID)).job;
    EXPECT_EQ(job.State, "complete") << made.JobID;
    EXPECT_EQ(job.Status, "failed");
    EXPECT_EQ(job.Reason, "connection refused");
    EXPECT_EQ(job.Duration, c.seconds);

    // Lets the dispatcher finish its work before the request is read back, so that the comparison
    // does not race with it.
    ctx.dispatcher.WaitIdle();
    http::ResponseRecorder g;
    http::Request get = jsonRequest("GET", "/rest/v1/speed/" + made.uuid, "", "Reference", made.uuid);
    TestSpeedGet(ctx, g, get);
    SpeedTestStruct read = decoded(g.body);
    EXPECT_EQ(read.uuid, made.uuid);
    EXPECT_EQ(read.Duration, c.seconds);
    EXPECT_EQ(read.State, "failed") << "the fetching agent could not be reached";
    EXPECT_EQ(read.JobID, made.JobID);
  }
  // One request per case is still listed: reading one back does not remove it.
  EXPECT_EQ(ctx.speedTests.Size(), std::size(cases));
}

TEST(RestSpeed, StreamsOutOfTheirRuleAre400AndAStreamsTestKeepsItsCount) {
  test::TestServer server({{.ID = "1", .FQDN = "127.0.0.1", .Port = "1"}, {.ID = "2", .FQDN = "127.0.0.1", .Port = "1"}});
  ServerContext& ctx = *server.ctx;
  // One value below the range, one above it and one that is no number at all; the three share a
  // single message.
  for (const char* bad : {"0", "17", "x"}) {
    http::ResponseRecorder w;
    http::Request r = jsonRequest("POST", "/rest/v1/speed/2",
                                  std::string(R"({"SourceAgentID":"1","duration":"5","streams":")") + bad + "\"}", "AgentID", "2");
    TestSpeedPost(ctx, w, r);
    EXPECT_EQ(w.status, 400) << bad;
    EXPECT_EQ(w.body, std::string(kStreamsRangeMessage) + "\n");
  }
  // The refused requests left nothing behind, so the valid one below starts from an empty list.
  EXPECT_EQ(ctx.speedTests.Size(), 0u);
  http::ResponseRecorder w;
  http::Request r = jsonRequest("POST", "/rest/v1/speed/2", R"({"SourceAgentID":"1","duration":"5","streams":"4"})",
                                "AgentID", "2");
  TestSpeedPost(ctx, w, r);
  ASSERT_EQ(w.status, 200) << w.body;
  SpeedTestStruct made = decoded(w.body);
  EXPECT_EQ(w.body.find("streams"), std::string::npos) << "the answer is the request record as before";
  // The count is missing from the answer, so the stored job is the place to see that it was passed
  // on.
  EXPECT_EQ(ReadJob(ctx.store, KeyFromJobID(made.JobID)).job.Streams, "4");
}

TEST(RestSpeed, AnUnknownAgentAnswers404AndStartsNothing) {
  test::TestServer server({{.ID = "1", .FQDN = "127.0.0.1", .Port = "1"}});
  // Each pair has one unknown agent, first the fetching one and then the source, so both lookups
  // are covered. The agent is taken from r.vars, which is why the path can end in "x" in both
  // cases.
  for (const auto& [fetching, source] : {std::pair{"9", "1"}, std::pair{"1", "9"}}) {
    http::ResponseRecorder w;
    http::Request r = jsonRequest("POST", "/rest/v1/speed/x", std::string(R"({"SourceAgentID":")") + source + "\"}",
                                  "AgentID", fetching);
    TestSpeedPost(*server.ctx, w, r);
    EXPECT_EQ(w.status, 404);
    // The empty body tells this refusal from the ones that carry a message.
    EXPECT_EQ(w.body, "");
  }
  EXPECT_EQ(server.ctx->speedTests.Size(), 0u);
}

// The sink is a plain function and cannot hold state of its own, so the lines are gathered in this
// global. A test that uses it has to clear it first.
std::vector<std::string> gLogged;
void captureLog(std::string_view line) { gLogged.emplace_back(line); }

TEST(RestSpeed, AUserNameWithANulByteIsLoggedWhole) {
  test::TestServer server;
  http::Request r = jsonRequest("GET", "/rest/v1/speed/x", "", "Reference", "x");
  // The length is given because the text holds a NUL byte: "ad", the NUL, "min", the colon and
  // "pw" make 9 bytes. Built from the pointer alone, the string would end after "ad".
  r.headers.set("Authorization", "Basic " + Base64Encode(std::string("ad\0min:pw", 9)));
  http::ResponseRecorder w;
  gLogged.clear();
  SetLogSinkForTest(captureLog);
  TestSpeedGet(*server.ctx, w, r);
  // The sink is taken out before the assertions, since a failing ASSERT returns at once and would
  // leave it in place for the tests that follow.
  SetLogSinkForTest(nullptr);
  ASSERT_EQ(gLogged.size(), 1u);
  // Only the end of the line is compared, which leaves room for whatever the log puts before the
  // message. The NUL must show as the four characters \x00, with the rest of the name after it.
  EXPECT_TRUE(gLogged[0].ends_with("Get Speed test result requested by ad\\x00min\n")) << gLogged[0];
}


// The members a series adds to an answer, as read back.
struct SeriesAnswer {
  std::string status;
  // Starting at -1 makes a missing member visible: the decoder leaves the field alone, and -1
  // matches none of the values expected below.
  double count = -1, interval = -1, sent = -1, received = -1;
  // Optional, so that a missing list can be told from an empty one.
  std::optional<std::vector<double>> rtts;
  std::string clock;
  double resolution_us = -1;
};
// The pointer only selects the overload for this type and is not used. The names must match the
// members of the answer, or the fields keep their starting values.
constexpr auto jsonFields(const SeriesAnswer*) {
  using S = SeriesAnswer;
  using json::field;
  return std::make_tuple(field("status", &S::status), field("count", &S::count), field("interval", &S::interval),
                         field("sent", &S::sent), field("received", &S::received), field("rtts", &S::rtts),
                         field("clock", &S::clock), field("resolution_us", &S::resolution_us));
}

// The answer of `handler` to a POST of `body` to `path`.
http::ResponseRecorder post(void (*handler)(ServerContext&, http::ResponseWriter&, http::Request&), ServerContext& ctx,
                            const std::string& path, const std::string& body) {
  // The path variable is a filler: neither of the two handlers called through here reads it.
  http::ResponseRecorder w;
  http::Request r = jsonRequest("POST", path, body, "AgentID", "x");
  handler(ctx, w, r);
  return w;
}
http::ResponseRecorder pingFromServer(ServerContext& ctx, const std::string& body) {
  return post(TestPingPost, ctx, "/rest/v1/ping/x", body);
}
http::ResponseRecorder startJob(ServerContext& ctx, const std::string& body) {
  return post(StartJobPost, ctx, "/rest/v1/jobs", body);
}

// Without a count the answer is the original one exactly: up with a duration text, or down where
// this process may not send ICMP; with one the series' members follow the original ones, and
// the write limit covers the series.
TEST(RestPing, WithoutACountTheAnswerIsTheOriginalAndWithOneTheSeriesFollows) {
  test::TestServer server;
  // Ends just before the first item of "Data", because what follows depends on whether this
  // machine may ping.
  const std::string original =
      R"({"type":"Ping","status":"success","message":"","Inputs":{"Body":{"hostname":"127.0.0.1","comment":"c"}},)"
      R"("Data":[)";
  http::ResponseRecorder one = pingFromServer(*server.ctx, R"({"hostname":"127.0.0.1","comment":"c"})");
  ASSERT_EQ(one.status, 200);
  // Matched against the whole remainder, closing brackets and newline included, so an extra member
  // after "Data" would fail the test.
  const std::regex up(R"re(\{"type":"RTT","status":"up","unit":"ms","value":"[0-9.]+(ns|µs|ms|s)"\}\]\}\n)re");
  const std::string down = R"({"type":"","status":"down","unit":"","value":""}]})" "\n";
  ASSERT_TRUE(one.body.starts_with(original)) << one.body;
  const std::string item = one.body.substr(original.size());
  // Remembers whether pings work on this machine; the series below is held to having replies only
  // if this one had.
  const bool answered = std::regex_match(item, up);
  EXPECT_TRUE(answered || item == down) << one.body;
  // Zero means that the handler did not extend the limit; a single ping stays within the ordinary
  // one.
  EXPECT_EQ(one.writeLimit, std::chrono::nanoseconds(0)) << "no longer than any answer";

  http::ResponseRecorder series =
      pingFromServer(*server.ctx, R"({"hostname":"127.0.0.1","comment":"c","count":3,"interval":0.2})");
  ASSERT_EQ(series.status, 200);
  EXPECT_TRUE(series.body.starts_with(original)) << series.body;
  SeriesAnswer got;
  ASSERT_TRUE(json::DecodeLenient(series.body, got).ok) << series.body;
  EXPECT_EQ(got.count, 3);
  EXPECT_EQ(got.interval, 0.2);
  EXPECT_EQ(got.sent, 3);
  ASSERT_TRUE(got.rtts.has_value()) << series.body;
  // One entry per probe is expected whether or not replies came in, so this check stands outside
  // the "answered" condition.
  EXPECT_EQ(got.rtts->size(), 3u);
  EXPECT_FALSE(got.clock.empty());
  EXPECT_GE(got.resolution_us, 1);
  if (answered) {
    EXPECT_EQ(got.received, 3) << series.body;
    EXPECT_NE(series.body.find(R"("status":"up","unit":"ms")"), std::string::npos) << series.body;
  }
  // The same plan as in the body above: 3 probes, 0.2 seconds apart, with the 2-second window. The
  // window and the 10 seconds added below repeat constants private to rest_api.cpp, and have to
  // change along with them.
  SeriesPlan plan{3, std::chrono::milliseconds(200), std::chrono::milliseconds(2000)};
  EXPECT_EQ(series.writeLimit, SeriesLength(plan) + std::chrono::seconds(10));
}

TEST(RestPing, ASeriesOutOfItsRulesIs400WithTheAgentsWords) {
  test::TestServer server;
  // The last case has a valid count and a valid interval, and fails only on their product: 1000
  // times 1 is 1000 seconds, above 300. The one before it shows that an interval alone does not
  // make a series.
  const std::pair<const char*, const char*> cases[] = {
      {R"("count":0)", "Invalid count 0: a whole number from 1 to 1000 is allowed"},
      {R"("count":1001)", "Invalid count 1001: a whole number from 1 to 1000 is allowed"},
      {R"("count":2.5)", "Invalid count 2.5: a whole number from 1 to 1000 is allowed"},
      {R"("count":3,"interval":0.1)", "Invalid interval 0.1: at least 0.2 seconds is allowed"},
      {R"("interval":1)", "Invalid interval: it needs a count"},
      {R"("count":1000,"interval":1)", "Invalid series: count times interval is 1000 seconds, at most 300 are allowed"},
  };
  for (const auto& [members, message] : cases) {
    http::ResponseRecorder w = pingFromServer(*server.ctx, std::string(R"({"hostname":"127.0.0.1",)") + members + "}");
    EXPECT_EQ(w.status, 400) << members;
    EXPECT_EQ(w.body, std::string(message) + "\n");
  }
  // Here the decoder refuses the body, before the series rules are reached, so only the status is
  // compared.
  http::ResponseRecorder text = pingFromServer(*server.ctx, R"({"hostname":"127.0.0.1","count":"3"})");
  EXPECT_EQ(text.status, 400) << "a count is a number, as in the agent's request";
}

// Every refusal is a 400 with its reason, in the form's words where the form has them, and
// starts nothing: no job, no audit entry.
TEST(RestJobs, BadBodiesAre400AndStartNothing) {
  test::TestServer server({{.ID = "1", .FQDN = "127.0.0.1", .Port = "1"}});
  ServerContext& ctx = *server.ctx;
  // A null message stands for a refusal worded by the decoder; the test then asks only for some
  // text. The other messages are compared whole. Each body is meant to break a single rule, so the
  // message shows which check refused it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"speed","SourceAgentID":"1","DestinationAgentID":"1"})",
       "Invalid test type \"speed\": ping or connect is allowed (a speed test starts at POST /rest/v1/speed/{AgentID})"},
      {R"({"type":"","SourceAgentID":"1","hostname":"h"})",
       "Invalid test type \"\": ping or connect is allowed (a speed test starts at POST /rest/v1/speed/{AgentID})"},
      {R"({"type":"ping","SourceAgentID":"1"})", "Invalid destination: give either DestinationAgentID or hostname"},
      {R"({"type":"ping","SourceAgentID":"1","DestinationAgentID":"1","hostname":"h"})",
       "Invalid destination: give either DestinationAgentID or hostname"},
      {R"({"type":"ping","SourceAgentID":"9","hostname":"h"})", "Invalid Source or Destination"},
      {R"({"type":"ping","SourceAgentID":"1","DestinationAgentID":"9"})", "Invalid Source or Destination"},
      {R"({"type":"connect","SourceAgentID":"1","hostname":"h","port":"http"})", "Invalid port"},
      {R"({"type":"connect","SourceAgentID":"1","hostname":"h"})", "Invalid port"},
      {R"({"type":"ping","SourceAgentID":"1","hostname":"h","count":0})",
       "Invalid count 0: a whole number from 1 to 1000 is allowed"},
      {R"({"type":"ping","SourceAgentID":"1","hostname":"h","count":2.5})",
       "Invalid count 2.5: a whole number from 1 to 1000 is allowed"},
      {R"({"type":"connect","SourceAgentID":"1","hostname":"h","port":"80","count":5,"interval":0.1})",
       "Invalid interval 0.1: at least 0.2 seconds is allowed"},
      {R"({"type":"ping","SourceAgentID":"1","hostname":"h","interval":1})", "Invalid interval: it needs a count"},
      {R"({"type":"ping","SourceAgentID":"1","hostname":"h","count":1000,"interval":0.5})",
       "Invalid series: count times interval is 500 seconds, at most 300 are allowed"},
      {R"({"type":"ping","SourceAgentID":"1","hostname":"h","Port":1})", nullptr},   // the decoder's type error
      {R"({"type":"ping","SourceAgentID":"1","hostname":"h","count":"3"})", nullptr},
      {R"({"type":"ping","SourceAgentID":"1","hostName":"h","streams":2})", nullptr},  // unknown member
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    http::ResponseRecorder w = startJob(ctx, body);
    EXPECT_EQ(w.status, 400);
    if (message) EXPECT_EQ(w.body, std::string(message) + "\n");
    else EXPECT_FALSE(w.body.empty());
  }
  // Without this wait, a job started by mistake could be saved after the count below and go
  // unnoticed.
  ctx.dispatcher.WaitIdle();
  std::size_t stored = 0;
  // The comma expression counts the key and then returns true.
  ctx.store.List([&](const std::string&) { return ++stored, true; });
  EXPECT_EQ(stored, 0u);
  EXPECT_TRUE(ctx.audit.Newest(10).empty());
}

// An agent that does not take the test leaves its job, failed with the reason, and the answer
// names it; the start is in the audit log.
TEST(RestJobs, ATestTheAgentDidNotTakeIsAnsweredWithItsJob) {
  test::TestServer server({{.ID = "1", .FQDN = "127.0.0.1", .Port = "1"}});  // nothing listens on port 1
  ServerContext& ctx = *server.ctx;
  // No count is given, so the wait has no series span to add and the audit detail has no probe
  // count.
  http::ResponseRecorder w = startJob(ctx, R"({"type":"connect","SourceAgentID":"1","hostname":"db.lab","port":"5432"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "application/json; charset=UTF-8");
  StartedJob got;
  ASSERT_TRUE(json::DecodeLenient(w.body, got).ok) << w.body;
  // The job ID begins with the ID of the agent that runs the test, here agent 1.
  ASSERT_TRUE(got.JobID.starts_with("1_")) << w.body;
  EXPECT_EQ(got.State, "completed");
  EXPECT_EQ(got.Status, "failed");
  EXPECT_EQ(got.Reason, "connection refused");
  // Read from the store again, so that the answer and the saved job are both checked for the same
  // reason.
  JobInfo job = ReadJob(ctx.store, KeyFromJobID(got.JobID)).job;
  EXPECT_EQ(job.Type, "connect");
  EXPECT_EQ(job.Reason, "connection refused");
  // Asks for more entries than expected, so that a second one written by mistake would show in the
  // size.
  const std::vector<AuditEntry> audit = ctx.audit.Newest(10);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Action, "job.start");
  // The handler records the change after its wait, which is how the entry can carry the job ID
  // that the answer gives.
  EXPECT_EQ(audit[0].Target, got.JobID);
  EXPECT_EQ(audit[0].Detail, "connect from 1 to db.lab:5432");
}

}  // namespace
}  // namespace pv::server
