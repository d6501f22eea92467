// Dispatch and the job processor against stand-in agents on loopback: references that cannot
// name a job file, polls of several agents with an unreachable one spared, stale speed requests.
#include "server/dispatch/job_dispatch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/base/uuid.h"
#include "common/secrets/test_data_ticket.h"
#include "server/dispatch/agent_client.h"
#include "server/dispatch/schedule_runs.h"
#include "server/jobs/job_files.h"
#include "server/jobs/schedules.h"
#include "server/testing/server_test_kit.h"

namespace pv::server {
namespace {

using namespace std::chrono_literals;

// An agent on loopback that notes every request's path and answers speed requests with
// `reference`; an unreachable one closes every connection without an answer.
class StandInAgent {
 public:
  // The handler captures `this` and runs for as long as the server does, so the object must stay
  // at one address. The mutex member already rules out copying and moving it.
  StandInAgent(const std::filesystem::path& dir, const std::string& name, bool reachable) {
    auto started = test::StartLoopbackHttps(dir, name, [this, reachable](http::ResponseWriter& w, http::Request& r) {
      std::string reference, result;
      // At most 65536 bytes are read. A body that cannot be read is noted as an empty string, so
      // paths_ and bodies_ keep the same length and an index means the same request in both.
      Result<http::Body> body = r.readBody(1 << 16);
      {
        // The request is noted and the answer copied under one lock, which is released before
        // anything is written. The test's thread may change the answers or read the lists while a
        // request is being handled.
        std::lock_guard lock(mu_);
        paths_.push_back(r.method + " " + r.path);
        bodies_.push_back(body.ok() ? body->data : "");
        reference = reference_;
        result = result_;
      }
      // The abort comes after the noting, so a test can still count the calls made to an agent
      // that gives no answer.
      if (!reachable) return w.abort();
      // Only a GET gets the prepared result; a POST falls through to the pending answer. One agent
      // can thus accept a test and later deliver its result. The cast keeps the lambda's return
      // type void.
      if (r.method == "GET" && !result.empty()) return (void)w.write(result);
      // The reference goes in as it stands, without JSON escaping: "a/b/c" gives
      // {"state":"pending","uuid":"a/b/c"}.
      w.write(R"({"state":"pending","uuid":")" + reference + "\"}");
    });
    // EXPECT rather than ASSERT, because a googletest ASSERT returns from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(started.ok()) << started.message();
    server_ = std::move(*started);
  }
  // The plain token follows from the ID, "token-2" for agent "2", so a test can check a ticket
  // against it without opening the sealed form held in the record.
  Agent record(const std::string& id, const ServerContext& ctx) const {
    return Agent{.ID = id, .Name = "agent" + id, .FQDN = "127.0.0.1", .Port = std::to_string(server_->port()),
                 .AuthToken = SealAgentToken(ctx, "token-" + id).value()};
  }
  void answerReference(std::string r) {
    std::lock_guard lock(mu_);
    reference_ = std::move(r);
  }
  // What polls (GET) are answered with from now on.
  void answerResult(std::string body) {
    std::lock_guard lock(mu_);
    result_ = std::move(body);
  }
  // Hands out a copy made under the lock, so the caller can walk it while further requests arrive.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_, bodies_;
  std::string reference_, result_;
  // Declared last and so destroyed first, before the mutex, lists and answers that its handler
  // uses.
  std::unique_ptr<HttpsServer> server_;
};

// Updated starts at the zero time, so a test can tell a poll that wrote a new time from one that
// left it alone. Duration "1" also counts towards the time after which the job is given up.
JobInfo pendingSpeedJob(const std::string& fetching) {
  return JobInfo{.Type = "speed", .State = "pending", .Source = "9 (s)", .Destination = fetching + " (f)",
                 .Duration = "1", .Updated = std::string(kZeroJobTime)};
}

TEST(SpeedDispatch, AReferenceThatIsNotAUUIDGivesAFailedJobAndNoFolder) {
  test::TestServer server;
  ServerContext& ctx = *server.ctx;
  StandInAgent fetching(server.folder.path(), "f", true), sending(server.folder.path(), "s", true);
  ctx.config.Install(Configuration{.Agents = std::vector<Agent>{fetching.record("1", ctx), sending.record("2", ctx)}},
                     "", ConfigFileState::kRead);
  // Takes one speed test through the whole dispatch and returns its list entry as the task left
  // it. WaitIdle has to come before the lookup, since StartTest returns before the task has set
  // the state and the job's ID.
  auto start = [&] {
    Result<ValidTest> test = ValidateTest({.type = TestType::kSpeed, .source = "2", .destinationAgent = "1",
                                           .duration = "3"}, ctx.config.Agents());
    EXPECT_TRUE(test.ok());
    Result<SpeedTestStruct> started = StartTest(ctx, *test);
    EXPECT_TRUE(started.ok());
    ctx.dispatcher.WaitIdle();
    // The lookup uses the list's own reference from StartTest, which differs from the reference
    // the fetching agent answers with.
    return ctx.speedTests.FindAndSweep(started->uuid, SpeedClock::now()).value();
  };

  // Used as part of a file path, this reference would make folders below the agent's own, 1/a/b.
  // The check for 1/a below looks for the first of them.
  fetching.answerReference("a/b/c");
  SpeedTestStruct refused = start();
  EXPECT_EQ(refused.State, "failed");
  EXPECT_FALSE(std::filesystem::exists(ctx.settings.jobsFolder / "1" / "a"));
  // A job ID joins agent ID and reference with an underscore and the store's key joins them with a
  // slash: "1_<reference>" is read as "1/<reference>".
  StoredJob failed = ReadJob(ctx.store, KeyFromJobID(refused.JobID));
  ASSERT_TRUE(failed.report.ok) << refused.JobID;
  EXPECT_EQ(failed.job.State, "complete");
  EXPECT_EQ(failed.job.Status, "failed");
  EXPECT_EQ(failed.job.Destination, "1 (agent1)");
  // Dropping the two characters "1_" leaves the reference, which must be one the server made, as
  // the agent's answer was no UUID.
  EXPECT_TRUE(IsCanonicalUUID(refused.JobID.substr(2)));

  const std::string reference = NewUUID();
  fetching.answerReference(reference);
  SpeedTestStruct accepted = start();
  EXPECT_EQ(accepted.State, "pending");
  EXPECT_EQ(accepted.JobID, "1_" + reference);
  EXPECT_EQ(ReadJob(ctx.store, "1/" + reference).job.State, "pending");
  // Just the accepted job awaits a result. The failed one from the first start is final and must
  // not show up here, or the job processor would poll it.
  EXPECT_EQ(ctx.index.Pending(), std::vector<std::string>{"1/" + reference});
}

// A server whose clock stands at `minted`, with a fetching agent "1" and a sending agent "2" that
// stand in on loopback.
struct SpeedPair {
  // The order of the members matters: ctx refers into server, and both agents take their folder
  // from it, so server has to be built first and destroyed last.
  test::TestServer server;
  ServerContext& ctx = *server.ctx;
  const std::chrono::system_clock::time_point minted{std::chrono::seconds(1'800'000'000)};
  StandInAgent fetching{server.folder.path(), "f", true}, sending{server.folder.path(), "s", true};

  explicit SpeedPair(const std::string& reference) {
    // The clock is fixed before any test starts, so a ticket's expiry can be compared exactly. The
    // lambda holds a copy of the time, not a pointer to this struct.
    ctx.now = [at = minted] { return at; };
    fetching.answerReference(reference);
    ctx.config.Install(Configuration{.Agents = std::vector<Agent>{fetching.record("1", ctx), sending.record("2", ctx)}},
                       "", ConfigFileState::kRead);
  }
};

// The fetching agent is handed a ticket for the one stream of the test, which the sending
// agent's token verifies, and never that token.
TEST(SpeedDispatch, TheFetchingAgentGetsATicketForTheStreamNotTheSendingAgentsToken) {
  SpeedPair pair(NewUUID());
  // The names bind by position to the members of SpeedPair, so a member added or moved there has
  // to be followed in each of these bindings. They are references: the pair itself is not copied.
  auto& [server, ctx, minted, fetching, sending] = pair;
  Result<ValidTest> test = ValidateTest({.type = TestType::kSpeed, .source = "2", .destinationAgent = "1",
                                         .duration = "7"}, ctx.config.Agents());
  ASSERT_TRUE(test.ok());
  ASSERT_TRUE(StartTest(ctx, *test).ok());
  ctx.dispatcher.WaitIdle();

  ASSERT_EQ(fetching.bodies().size(), 1u);
  const std::string body = fetching.bodies()[0];
  RequestInput call;
  ASSERT_FALSE(json::DecodeLenient(body, call).syntaxError) << body;
  // The address is the sending agent's, with the length from the request's duration "7". The
  // record is made again here just for its port.
  EXPECT_EQ(call.hostname, "https://127.0.0.1:" + sending.record("2", ctx).Port + "/rest/v1/testdata?seconds=7");
  // Searches the whole body, so the token would be found in the address or in an added member as
  // well as in AuthToken.
  EXPECT_EQ(body.find("token-2"), std::string::npos) << body;
  // The check needs the sending agent's plain token, the same length of 7 seconds and a time at
  // which the ticket is valid; here that is the moment it was minted.
  Result<TestDataTicket> ticket = CheckTestDataTicket(call.AuthToken, "token-2", 7, minted);
  ASSERT_TRUE(ticket.ok()) << ticket.message() << ": " << call.AuthToken;
  // Exact equality holds because the server's clock stands still at 1'800'000'000; with a running
  // clock the second could turn between the start and the check.
  EXPECT_EQ(ticket->expires, 1'800'000'000 + kTestDataTicketLifetime.count());
  EXPECT_FALSE(CheckTestDataTicket(call.AuthToken, "token-1", 7, minted).ok()) << "the fetching agent's own";
  EXPECT_TRUE(sending.paths().empty()) << "the server never calls the sending agent";
}

// A test with streams asks the fetching agent for them with a ticket for that many streams; its
// result brings each stream and both agents' CPU figures into the job.
TEST(SpeedDispatch, StreamsAreAskedForWithTheirTicketAndTheirFiguresReachTheJob) {
  const std::string reference = NewUUID();
  SpeedPair pair(reference);
  auto& [server, ctx, minted, fetching, sending] = pair;
  Result<ValidTest> test = ValidateTest({.type = TestType::kSpeed, .source = "2", .destinationAgent = "1",
                                         .duration = "5", .streams = "4"}, ctx.config.Agents());
  ASSERT_TRUE(test.ok());
  // Validation turns the text "4" into the number 4, which is what the dispatch goes on to use.
  EXPECT_EQ(test->streams, 4);
  ASSERT_TRUE(StartTest(ctx, *test).ok());
  ctx.dispatcher.WaitIdle();
  ASSERT_EQ(fetching.bodies().size(), 1u);
  const std::string body = fetching.bodies()[0];
  // The member must come last and be a bare number: the text begins with the quote that closes the
  // string before it and ends with the object's brace.
  EXPECT_TRUE(body.ends_with("\",\"streams\":4}")) << body;
  RequestInput call;
  (void)json::DecodeLenient(body, call);
  EXPECT_TRUE(CheckTestDataTicket(call.AuthToken, "token-2", 5, {4, 3}, minted).ok()) << call.AuthToken;
  EXPECT_FALSE(CheckTestDataTicket(call.AuthToken, "token-2", 5, minted).ok()) << "not a one-stream ticket";
  // The pending job already records the number of streams, before any result has arrived.
  EXPECT_EQ(ReadJob(ctx.store, "1/" + reference).job.Streams, "4");

  // Set after the dispatch has ended. The POST was answered as pending, and the poll made by
  // ProcessPendingJobs is the first request to get this result.
  fetching.answerResult(
      R"({"uri":"x","state":"complete","uuid":")" + reference +
      R"(","AuthToken":"","Data":[{"type":"RTT","status":"success","unit":"ms","value":"1"},)"
      R"({"type":"Throughput","status":"success","unit":"Bps","value":"9600000000"},)"
      R"({"type":"Data Size","status":"success","unit":"KB","value":"5859375"}],"streams":4,)"
      R"("stream_bps":[2400000000,2410000000,2390000000,2400000000],"stream_bytes":[1,2,3,4],)"
      R"("fetch_process_us":9000000,"fetch_thread_us":4950000,"fetch_wall_us":5000000,)"
      R"("send_process_us":8000000,"send_thread_us":null,"send_wall_us":null,"cpu_bound":true,)"
      R"("cpu_bound_side":"fetching"})");
  ProcessPendingJobs(ctx);
  ctx.dispatcher.WaitIdle();
  JobInfo done = ReadJob(ctx.store, "1/" + reference).job;
  EXPECT_EQ(done.State, "complete");
  // Throughput 9600000000 is shown as 9.6 Gbps, so the value counts as bits per second although
  // its unit reads "Bps". The four stream rates, 2400, 2410, 2390 and 2400 million, add up to the
  // same total.
  EXPECT_EQ(done.Speed, "9.6 Gbps") << "the original items carry the total";
  EXPECT_EQ(done.Streams, "4");
  // The JSON array is kept in the job as one string, its numbers joined by commas in stream order.
  EXPECT_EQ(done.StreamBps, "2400000000,2410000000,2390000000,2400000000");
  EXPECT_EQ(done.FetchProcessUs, "9000000");
  EXPECT_EQ(done.FetchThreadUs, "4950000");
  EXPECT_EQ(done.FetchWallUs, "5000000");
  EXPECT_EQ(done.SendProcessUs, "8000000");
  EXPECT_EQ(done.SendThreadUs, "") << "null: not reported";
  // The job keeps the name of the side from cpu_bound_side rather than the true of cpu_bound.
  EXPECT_EQ(done.CPUBound, "fetching");
}

// One stream, however it was asked for (the form's, the REST API's or a schedule's "1"), is the
// original request: no "streams" member and a one-stream ticket, so an older fetching agent
// takes it; four streams are asked for by the member.
TEST(SpeedDispatch, OneStreamIsSentAsTheOriginalRequestAndFourWithTheMember) {
  struct Case {
    const char* how;
    TestRequest request;
    bool member;
  };
  // Goes through ScheduledRequest below, so the path from a stored schedule to a request is
  // covered along with requests written by hand.
  Schedule scheduled{.ID = "7", .Type = "speed", .Source = "2", .DestinationAgent = "1", .Duration = "5",
                     .Streams = "1"};
  const Case cases[] = {
      {"not asked", {.type = TestType::kSpeed, .source = "2", .destinationAgent = "1", .duration = "5"}, false},
      {"one", {.type = TestType::kSpeed, .source = "2", .destinationAgent = "1", .duration = "5", .streams = "1"}, false},
      {"schedule of one", ScheduledRequest(scheduled), false},
      {"four", {.type = TestType::kSpeed, .source = "2", .destinationAgent = "1", .duration = "5", .streams = "4"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string reference = NewUUID();
    // Each case gets its own server and agents; a shared fetching agent would have collected the
    // bodies of earlier cases, and the count of one below would fail.
    SpeedPair pair(reference);
    auto& [server, ctx, minted, fetching, sending] = pair;
    Result<ValidTest> test = ValidateTest(c.request, ctx.config.Agents());
    ASSERT_TRUE(test.ok()) << test.message();
    ASSERT_TRUE(StartTest(ctx, *test).ok());
    ctx.dispatcher.WaitIdle();
    ASSERT_EQ(fetching.bodies().size(), 1u);
    const std::string body = fetching.bodies()[0];
    EXPECT_EQ(body.find("streams") != std::string::npos, c.member) << body;
    RequestInput call;
    ASSERT_FALSE(json::DecodeLenient(body, call).syntaxError) << body;
    // The one-stream check has to pass exactly when the member is absent. Member and ticket must
    // agree, since the ticket is bound to the number of streams.
    EXPECT_EQ(CheckTestDataTicket(call.AuthToken, "token-2", 5, minted).ok(), !c.member) << call.AuthToken;
    // A request for "1" is stored with an empty Streams, the same as one that did not ask; only
    // "4" is recorded as a number.
    EXPECT_EQ(ReadJob(ctx.store, "1/" + reference).job.Streams, c.member ? "4" : "");
  }
}

TEST(JobProcessor, PollsEveryAgentInOrderAndCallsAnUnreachableOneOncePerRun) {
  test::TestServer server;
  ServerContext& ctx = *server.ctx;
  StandInAgent up(server.folder.path(), "up", true), gone(server.folder.path(), "gone", false);
  ctx.config.Install(Configuration{.Agents = std::vector<Agent>{up.record("1", ctx), gone.record("2", ctx)}}, "",
                     ConfigFileState::kRead);
  // The references differ in their last digit and ascend, so key order is the order of this list
  // and the polled paths can be compared with it directly.
  const std::vector<std::string> refs{"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                                      "00000000-0000-4000-8000-000000000003"};
  for (const std::string agent : {"1", "2"}) {
    for (const std::string& ref : refs) ASSERT_TRUE(WriteJob(ctx.store, agent + "/" + ref, pendingSpeedJob(agent)).ok());
  }
  // A final job in the folder of a polled agent: a processor that walked the files instead of the
  // pending set could call the agent for it.
  ASSERT_TRUE(WriteJob(ctx.store, "1/done", JobInfo{.Type = "ping", .State = "completed"}).ok());

  ProcessPendingJobs(ctx);
  ctx.dispatcher.WaitIdle();
  std::vector<std::string> polled;
  for (const std::string& ref : refs) polled.push_back("GET /rest/v1/speed/" + ref);
  EXPECT_EQ(up.paths(), polled) << "in key order, the final job left alone";
  // Three jobs are pending for this agent but one call reaches it. The other two get the same
  // marks without a call, as the loop below checks for all three.
  EXPECT_EQ(gone.paths().size(), 1u) << "the other jobs of an agent that did not answer are not called";
  for (const std::string& ref : refs) {
    JobInfo answered = ReadJob(ctx.store, "1/" + ref).job;
    EXPECT_EQ(answered.State, "pending");
    // An answer moves Updated off the zero time even when it says "pending". A poll without an
    // answer leaves the time as it was, so Updated does not suggest news from the agent.
    EXPECT_NE(answered.Updated, kZeroJobTime);
    JobInfo unreachable = ReadJob(ctx.store, "2/" + ref).job;
    EXPECT_EQ(unreachable.Status, "failed");
    EXPECT_EQ(unreachable.State, "pending");
    EXPECT_EQ(unreachable.Updated, kZeroJobTime);
  }
  EXPECT_EQ(ctx.polls.Size(), 0u);
  EXPECT_EQ(ctx.index.Pending().size(), 6u) << "every job still awaits its result";
}

// A stand-in agent that answers every request with `status` and `body`.
std::unique_ptr<HttpsServer> answering(const std::filesystem::path& dir, const std::string& name, int status,
                                       std::string body) {
  // Status and body are captured by value, because the handler still runs after this function has
  // returned. GET and POST get the same answer.
  auto started = test::StartLoopbackHttps(dir, name, [status, body](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(status);
    w.write(body);
  });
  EXPECT_TRUE(started.ok()) << started.message();
  return std::move(*started);
}

TEST(Dispatch, ATestItsAgentDidNotTakeLeavesAFailedJobWithTheReason) {
  test::TestServer server;
  ServerContext& ctx = *server.ctx;
  const auto dir = server.folder.path();
  auto refusing = answering(dir, "r", 401, "Unauthorized.\n");
  auto plain = answering(dir, "p", 200, "hello");
  // Valid JSON with HTTP 200 that reports a failed test. The agent took this one, so the job fails
  // while the dispatch does not.
  auto failing = answering(dir, "f", 200, R"({"status":"failed","message":"Failed to resolve hostname or IP",)"
                                           R"("Data":[{"type":"","status":"down","unit":"","value":""}]})");
  auto agent = [&](const std::string& id, int port) {
    return Agent{.ID = id, .Name = "a" + id, .FQDN = "127.0.0.1", .Port = std::to_string(port),
                 .AuthToken = SealAgentToken(ctx, "tok").value()};
  };
  struct Case {
    Agent agent;
    std::string reason;
  } cases[] = {
      {agent("1", 1), "connection refused"},
      {agent("2", refusing->port()), "token refused"},
      {agent("3", plain->port()), "not JSON (HTTP 200)"},
      {agent("4", failing->port()), "Failed to resolve hostname or IP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Shared between this test and the task: Wait may give up at its limit while the task still
    // runs, and the task must then have a live watch to finish.
    auto watch = std::make_shared<DispatchWatch>();
    // Built directly instead of by ValidateTest, so no agents need to be configured: the request
    // carries the agent's whole record.
    ValidTest ping{.type = TestType::kPing, .source = c.agent, .host = "h", .schedule = "5"};
    ASSERT_TRUE(StartTest(ctx, ping, watch).ok());
    std::optional<DispatchOutcome> outcome = watch->Wait(10s);
    ASSERT_TRUE(outcome);
    StoredJob job = ReadJob(ctx.store, KeyFromJobID(outcome->jobID));
    ASSERT_TRUE(job.report.ok) << outcome->jobID;
    EXPECT_EQ(job.job.Type, "ping");
    EXPECT_EQ(job.job.State, "completed");
    EXPECT_EQ(job.job.Status, "failed");
    EXPECT_EQ(job.job.Reason, c.reason);
    EXPECT_EQ(job.job.Schedule, "5") << "a run keeps the schedule it belongs to, whatever came of it";
    // The agent answered the test: its start is no failure, though the test failed.
    EXPECT_EQ(outcome->failure, c.agent.ID == "4" ? "" : c.reason);
    EXPECT_EQ(StartFailureMessage(*outcome).empty(), outcome->failure.empty());
  }
  // One job for each of the four cases: a dispatch that failed stores neither none nor two.
  EXPECT_EQ(ctx.index.Size(), std::size(cases));
  // Only the 401 flags the agent's token; the others answered the token or never got it.
  EXPECT_TRUE(ctx.tokenVerdicts.Of(cases[1].agent)->refused);
  EXPECT_FALSE(ctx.tokenVerdicts.Of(cases[0].agent));
  EXPECT_FALSE(ctx.tokenVerdicts.Of(cases[3].agent)->refused);
  Agent edited = cases[1].agent;
  // Same agent ID, other token. The verdict must not carry over, or an agent would stay flagged
  // after its token was corrected.
  edited.AuthToken = SealAgentToken(ctx, "new").value();
  EXPECT_FALSE(ctx.tokenVerdicts.Of(edited)) << "a verdict holds for the token it was learnt with";

  // A speed test the fetching agent refuses: a final job under the server's reference.
  ValidTest speed{
      .type = TestType::kSpeed, .source = cases[0].agent, .destinationAgent = cases[1].agent, .seconds = 3, .schedule = "6"};
  // The fetching agent is the one that answers 401. The sending agent's closed port plays no part,
  // as the server posts to the fetching agent alone.
  Result<SpeedTestStruct> started = StartTest(ctx, speed);
  ASSERT_TRUE(started.ok());
  ctx.dispatcher.WaitIdle();
  SpeedTestStruct listed = ctx.speedTests.FindAndSweep(started->uuid, SpeedClock::now()).value();
  EXPECT_EQ(listed.State, "failed");
  EXPECT_EQ(listed.Reason, "token refused");
  JobInfo job = ReadJob(ctx.store, KeyFromJobID(listed.JobID)).job;
  EXPECT_EQ(job.State, "complete");
  EXPECT_EQ(job.Status, "failed");
  EXPECT_EQ(job.Reason, "token refused");
  EXPECT_EQ(job.Duration, "3");
  EXPECT_EQ(job.Schedule, "6");
}

// A scheduled run past its schedule's thresholds is degraded: ping and connect when stored at
// dispatch, speed when its final result arrives; a one-off job and a failed run never are.
TEST(Dispatch, AScheduledRunPastItsThresholdsIsDegraded) {
  test::TestServer server;
  ServerContext& ctx = *server.ctx;
  const auto dir = server.folder.path();
  // The value carries a trailing "m" beside its unit "ms"; it still has to be read as 25.5 to be
  // compared with the limit of 20.
  auto slow = answering(dir, "p", 200, R"({"status":"success","message":"",)"
                                       R"("Data":[{"type":"RTT","status":"up","unit":"ms","value":"25.5m"}]})");
  auto down = answering(dir, "d", 200, R"({"status":"success","message":"",)"
                                       R"("Data":[{"type":"","status":"down","unit":"","value":""}]})");
  auto fetched = answering(dir, "s", 200, R"({"state":"complete","uuid":"x","Data":[)"
                                          R"({"type":"RTT","status":"success","unit":"ms","value":"3"},)"
                                          R"({"type":"Throughput","status":"success","unit":"bps","value":"8000000"}]})");
  auto agent = [&](const std::string& id, int port) {
    return Agent{.ID = id, .Name = "a" + id, .FQDN = "127.0.0.1", .Port = std::to_string(port),
                 .AuthToken = SealAgentToken(ctx, "tok").value()};
  };
  // The job processor finds an agent by the ID in the job's key, so agent "3" has to be
  // configured. The pings bring their agent along in the request.
  ctx.config.Install(Configuration{.Agents = std::vector<Agent>{agent("3", fetched->port())}}, "",
                     ConfigFileState::kRead);
  Schedule limits;
  limits.MaxRTT = "20";
  limits.MinSpeed = "100000000";
  // The pings and the speed job below name this schedule by its ID, so the first one added must
  // get "1".
  ASSERT_EQ(ctx.schedules.Add(limits).value(), "1");
  auto ping = [&](const Agent& a, const std::string& schedule) {
    auto watch = std::make_shared<DispatchWatch>();
    EXPECT_TRUE(StartTest(ctx, ValidTest{.type = TestType::kPing, .source = a, .host = "h", .schedule = schedule},
                          watch).ok());
    return ReadJob(ctx.store, KeyFromJobID(watch->Wait(10s).value().jobID)).job;
  };
  EXPECT_EQ(ping(agent("1", slow->port()), "1").Degraded, "RTT 25.5 ms above 20 ms");
  EXPECT_EQ(ping(agent("1", slow->port()), "").Degraded, "") << "a one-off job has no thresholds";
  EXPECT_EQ(ping(agent("1", slow->port()), "9").Degraded, "") << "a schedule since deleted";
  const JobInfo failed = ping(agent("2", down->port()), "1");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Degraded, "") << "a failed run is failed, not degraded";

  const std::string key = "3/00000000-0000-4000-8000-000000000009";
  // Written straight to the store, as a dispatch would have left it. The schedule's ID in the job
  // is what leads the final result to its thresholds.
  JobInfo pending = pendingSpeedJob("3");
  pending.Schedule = "1";
  ASSERT_TRUE(WriteJob(ctx.store, key, pending).ok());
  ProcessPendingJobs(ctx);
  ctx.dispatcher.WaitIdle();
  const JobInfo done = ReadJob(ctx.store, key).job;
  EXPECT_EQ(done.State, "complete");
  // 8000000 bps is 8 Mbps, under the minimum of 100000000 bps, which the message gives as 100
  // Mbps. The measured figure is taken from the job, so the two must be worded alike.
  EXPECT_EQ(done.Degraded, "throughput " + done.Speed + " below 100 Mbps");
}

TEST(JobProcessor, AJobWithoutAResultEndsFailedAfterItsLengthAndTenMinutes) {
  test::TestServer server;
  ServerContext& ctx = *server.ctx;
  auto refusing = answering(server.folder.path(), "r", 401, "Unauthorized.\n");
  // Two ways to get no result: nothing answers at agent "1", while agent "2" answers and refuses
  // the token. Both have to run into the same time limit.
  ctx.config.Install(Configuration{.Agents = std::vector<Agent>{
                         {.ID = "1", .FQDN = "127.0.0.1", .Port = "1", .AuthToken = SealAgentToken(ctx, "t").value()},
                         {.ID = "2", .FQDN = "127.0.0.1", .Port = std::to_string(refusing->port()),
                          .AuthToken = SealAgentToken(ctx, "t").value()}}},
                     "", ConfigFileState::kRead);
  auto now = std::chrono::system_clock::now();
  // Captured by reference, so adding to `now` below moves the server's clock and no real time has
  // to pass.
  ctx.now = [&now] { return now; };
  const std::string silent = "1/00000000-0000-4000-8000-000000000001";
  const std::string refused = "2/00000000-0000-4000-8000-000000000002";
  ASSERT_TRUE(WriteJob(ctx.store, silent, pendingSpeedJob("1")).ok());  // Duration "1"
  ASSERT_TRUE(WriteJob(ctx.store, refused, pendingSpeedJob("2")).ok());
  auto tick = [&] {
    ProcessPendingJobs(ctx);
    ctx.dispatcher.WaitIdle();
  };

  tick();  // both first seen now
  for (const auto& [key, reason] : {std::pair{silent, "connection refused"}, std::pair{refused, "token refused"}}) {
    JobInfo polled = ReadJob(ctx.store, key).job;
    EXPECT_EQ(polled.State, "pending") << key;
    EXPECT_EQ(polled.Status, "failed");
    EXPECT_EQ(polled.Reason, reason);
  }
  // Duration 1 s and the 10 minutes make a limit of 601 s from the first tick. At exactly 601 s
  // the job is still pending; at 602 s, after the next step, it is ended.
  now += 10min + 1s;  // the length and the grace, not past them
  tick();
  EXPECT_EQ(ReadJob(ctx.store, silent).job.State, "pending");
  now += 1s;
  tick();
  for (const auto& [key, reason] : {std::pair{silent, "connection refused"}, std::pair{refused, "token refused"}}) {
    JobInfo ended = ReadJob(ctx.store, key).job;
    EXPECT_EQ(ended.State, "complete") << key;
    EXPECT_EQ(ended.Status, "failed");
    // The length in the text is the limit of 601 s, not the 602 s that have passed, and the last
    // poll's reason is kept in the brackets.
    EXPECT_EQ(ended.Reason, std::string("no result within 10 min 1 s (last poll: ") + reason + ")");
    // Ending the job writes the server's current time, unlike a failed poll.
    EXPECT_EQ(ended.Updated, FormatJobTime(now));
  }
  EXPECT_TRUE(ctx.index.Pending().empty());
  // The first-seen times go with the jobs; entries that stayed behind would pile up for as long as
  // the server runs.
  EXPECT_EQ(ctx.pendingSince.Size(), 0u);
}

TEST(JobProcessor, SweepsStaleSpeedRequests) {
  test::TestServer server;
  ServerContext& ctx = *server.ctx;
  // One second past the retention, beside a fresh entry, so the sweep must tell the two apart. It
  // is done before ProcessPendingJobs returns, which is why no WaitIdle follows.
  ctx.speedTests.Add({}, SpeedClock::now() - kSpeedTestRetention - 1s);
  ctx.speedTests.Add({}, SpeedClock::now());
  ProcessPendingJobs(ctx);
  EXPECT_EQ(ctx.speedTests.Size(), 1u);
}

}  // namespace
}  // namespace pv::server

namespace pv::server {
namespace {

// Every final record the dispatch and the job processor store is queued for remote write, once;
// a pending one is not.
TEST(Dispatch, EveryFinalRecordIsQueuedForRemoteWriteOnce) {
  test::TestServer server;
  ServerContext& ctx = *server.ctx;
  RemoteWriteSettings rw;
  rw.url = "http://127.0.0.1:1/api/v1/write";  // nothing listens: every result stays queued
  rw.queue.folder = server.folder.path() / "remote-write";
  ASSERT_TRUE(ctx.remoteWrite.Start(rw).ok());
  // The ping ends as failed, and a failed result is a final record too, so it counts towards the
  // queue.
  auto failing = answering(server.folder.path(), "f", 200,
                           R"({"status":"failed","message":"no route","Data":[{"type":"","status":"down"}]})");
  StandInAgent fetching(server.folder.path(), "s", true);
  const std::string reference = "00000000-0000-4000-8000-00000000000a";
  fetching.answerReference(reference);
  const Agent pinger{.ID = "1", .FQDN = "127.0.0.1", .Port = std::to_string(failing->port()),
                     .AuthToken = SealAgentToken(ctx, "t").value()};
  const Agent fetcher = fetching.record("2", ctx);
  ctx.config.Install(Configuration{.Agents = std::vector<Agent>{pinger, fetcher}}, "", ConfigFileState::kRead);
  auto now = std::chrono::system_clock::now();
  ctx.now = [&now] { return now; };

  ASSERT_TRUE(StartTest(ctx, ValidTest{.type = TestType::kPing, .source = pinger, .host = "h"}).ok());
  // The agent that fails pings is only the source here. The test is posted to the fetching agent,
  // which accepts it, so its job stays pending.
  ASSERT_TRUE(StartTest(ctx, ValidTest{.type = TestType::kSpeed, .source = pinger, .destinationAgent = fetcher,
                                       .seconds = 1})
                  .ok());
  ctx.dispatcher.WaitIdle();
  EXPECT_EQ(ReadJob(ctx.store, "2/" + reference).job.State, "pending");
  EXPECT_EQ(ctx.remoteWrite.Counts().waiting, 1u) << "the ping's result; the pending speed test is none yet";

  ProcessPendingJobs(ctx);  // answered "pending": no result
  ctx.dispatcher.WaitIdle();
  EXPECT_EQ(ctx.remoteWrite.Counts().waiting, 1u);
  // The limit is 1 s plus 10 minutes, 601 s, and 12 minutes are 720 s. The agent still answers
  // "pending", so it is the time limit that makes the record final.
  now += 12min;  // past its length and ten minutes: it ends failed, a result
  ProcessPendingJobs(ctx);
  ctx.dispatcher.WaitIdle();
  EXPECT_EQ(ReadJob(ctx.store, "2/" + reference).job.State, "complete");
  EXPECT_EQ(ctx.remoteWrite.Counts().waiting, 2u);
  // A further run shows that the ended job is not queued a second time.
  ProcessPendingJobs(ctx);  // nothing awaits a result any more
  ctx.dispatcher.WaitIdle();
  EXPECT_EQ(ctx.remoteWrite.Counts().waiting, 2u);
  // With nothing delivered, the waiting count has not been lowered by a delivery, so 2 is the
  // number of results queued in the whole test.
  EXPECT_EQ(ctx.remoteWrite.Counts().delivered, 0u);
}

}  // namespace
}  // namespace pv::server
