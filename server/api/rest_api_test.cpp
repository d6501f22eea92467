// The REST speed routes: the one length rule, the reference given out and read back, and the
// outcome of a dispatch that failed.
#include "server/api/rest_api.h"

#include <gtest/gtest.h>

#include "common/base/base64.h"
#include "common/base/process_log.h"
#include "common/base/uuid.h"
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
    JobInfo job = ReadJob(ctx.store, KeyFromJobID(made.JobID)).job;
    EXPECT_EQ(job.State, "complete") << made.JobID;
    EXPECT_EQ(job.Status, "failed");
    EXPECT_EQ(job.Reason, "connection refused");
    EXPECT_EQ(job.Duration, c.seconds);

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
  EXPECT_EQ(ctx.speedTests.Size(), std::size(cases));
}

TEST(RestSpeed, StreamsOutOfTheirRuleAre400AndAStreamsTestKeepsItsCount) {
  test::TestServer server({{.ID = "1", .FQDN = "127.0.0.1", .Port = "1"}, {.ID = "2", .FQDN = "127.0.0.1", .Port = "1"}});
  ServerContext& ctx = *server.ctx;
  for (const char* bad : {"0", "17", "x"}) {
    http::ResponseRecorder w;
    http::Request r = jsonRequest("POST", "/rest/v1/speed/2",
                                  std::string(R"({"SourceAgentID":"1","duration":"5","streams":")") + bad + "\"}", "AgentID", "2");
    TestSpeedPost(ctx, w, r);
    EXPECT_EQ(w.status, 400) << bad;
    EXPECT_EQ(w.body, std::string(kStreamsRangeMessage) + "\n");
  }
  EXPECT_EQ(ctx.speedTests.Size(), 0u);
  http::ResponseRecorder w;
  http::Request r = jsonRequest("POST", "/rest/v1/speed/2", R"({"SourceAgentID":"1","duration":"5","streams":"4"})",
                                "AgentID", "2");
  TestSpeedPost(ctx, w, r);
  ASSERT_EQ(w.status, 200) << w.body;
  SpeedTestStruct made = decoded(w.body);
  EXPECT_EQ(w.body.find("streams"), std::string::npos) << "the answer is the request record as before";
  EXPECT_EQ(ReadJob(ctx.store, KeyFromJobID(made.JobID)).job.Streams, "4");
}

TEST(RestSpeed, AnUnknownAgentAnswers404AndStartsNothing) {
  test::TestServer server({{.ID = "1", .FQDN = "127.0.0.1", .Port = "1"}});
  for (const auto& [fetching, source] : {std::pair{"9", "1"}, std::pair{"1", "9"}}) {
    http::ResponseRecorder w;
    http::Request r = jsonRequest("POST", "/rest/v1/speed/x", std::string(R"({"SourceAgentID":")") + source + "\"}",
                                  "AgentID", fetching);
    TestSpeedPost(*server.ctx, w, r);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "");
  }
  EXPECT_EQ(server.ctx->speedTests.Size(), 0u);
}

std::vector<std::string> gLogged;
void captureLog(std::string_view line) { gLogged.emplace_back(line); }

TEST(RestSpeed, AUserNameWithANulByteIsLoggedWhole) {
  test::TestServer server;
  http::Request r = jsonRequest("GET", "/rest/v1/speed/x", "", "Reference", "x");
  r.headers.set("Authorization", "Basic " + Base64Encode(std::string("ad\0min:pw", 9)));
  http::ResponseRecorder w;
  gLogged.clear();
  SetLogSinkForTest(captureLog);
  TestSpeedGet(*server.ctx, w, r);
  SetLogSinkForTest(nullptr);
  ASSERT_EQ(gLogged.size(), 1u);
  EXPECT_TRUE(gLogged[0].ends_with("Get Speed test result requested by ad\\x00min\n")) << gLogged[0];
}

}  // namespace
}  // namespace pv::server
