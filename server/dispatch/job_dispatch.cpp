// Dispatch tasks and the job processor.
#include "server/dispatch/job_dispatch.h"

#include <map>
#include <vector>

#include "common/base/process_log.h"
#include "common/base/text.h"
#include "common/base/uuid.h"
#include "common/secrets/test_data_ticket.h"
#include "server/dispatch/agent_client.h"
#include "server/jobs/job_files.h"
#include "server/jobs/job_results.h"

namespace pv::server {
namespace {

// Decodes an agent's answer into `out`; false, after logging why, when it is not JSON.
template <class T>
bool decodeAnswer(const std::string& body, T& out) {
  json::LenientReport report = json::DecodeLenient(body, out);
  if (report.syntaxError) {
    Log("Unable to process body as json: " + report.error);
    return false;
  }
  return true;
}

void storeJob(ServerContext& ctx, const std::string& key, const JobInfo& job) {
  Status written = WriteJob(ctx.store, key, job);
  if (!written.ok()) Logf("Could not write to kvstore: %s", written.message().c_str());
}

void testReachability(ServerContext& ctx, ReachabilityTest test, const Agent& agent, const std::string& destination,
                      const std::string& port) {
  Result<std::string> token = AgentClearToken(ctx, agent.AuthToken);
  if (!token.ok()) Log("Unable to Agent AuthToken:" + token.message());
  AgentCall call;
  call.method = "POST";
  if (test == ReachabilityTest::kPing) {
    call.path = "/rest/v1/ping";
    call.body = AgentCallBody({{"hostName", destination}});
  } else {
    call.path = "/rest/v1/connect";
    call.body = AgentCallBody({{"hostName", destination}, {"port", port}});
  }
  call.bearerToken = token.ok() ? *token : std::string();
  call.limit = kReachabilityCallLimit;
  call.cancel = &ctx.stopping;
  client::Answer answer = CallAgent(ctx.config, agent, call);
  if (!answer.ok()) {
    Log("Cannot connect to source agent: " + answer.error);
    return;
  }
  PingActionStruct result;
  if (!decodeAnswer(answer.body, result)) return;
  const std::string key = agent.ID + "/" + NewUUID();
  storeJob(ctx, key, ReachabilityJob(test, key, agent, destination, result, ctx.Now()));
}

// The clear token for a speed call or a poll. A token that is not base64 prints `undecodable`
// and gives nullopt (the caller ends); one that does not decrypt logs `undecryptable` and
// gives "".
std::optional<std::string> speedToken(const ServerContext& ctx, const std::string& stored, const char* undecodable,
                                      const char* undecryptable) {
  Result<std::string> token = AgentClearToken(ctx, stored);
  if (token.ok()) return *token;
  if (token.error().kind == ErrorKind::kInvalid) {
    Trace(std::string(undecodable) + " " + token.message());
    return std::nullopt;
  }
  Log(undecryptable + token.message());
  return std::string();
}

// The agent ID and reference of a job ID: the parts before the first "_", and between the first
// and the second "_" (or the end); nullopt without "_".
struct PollTarget {
  std::string agentID;
  std::string reference;
};
std::optional<PollTarget> pollTarget(const std::string& jobID) {
  const std::size_t first = jobID.find('_');
  if (first == std::string::npos) return std::nullopt;
  const std::size_t second = jobID.find('_', first + 1);
  return PollTarget{jobID.substr(0, first),
                    jobID.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1)};
}

void updateJob(ServerContext& ctx, const JobInfo& job) {
  Result<bool> written = UpdateJob(ctx.store, KeyFromJobID(job.ID), job);
  if (!written.ok()) Logf("Could not write to kvstore: %s", written.message().c_str());
}

// One poll task: the pending jobs of one agent, in order.
void pollAgent(ServerContext& ctx, const std::vector<std::string>& keys) {
  bool unreachable = false;
  for (const std::string& key : keys) {
    StoredJob stored = ReadJob(ctx.store, key);
    // A job that changed or went since the tick saw it is left alone.
    if (stored.report.ok && AwaitsResult(JobStateOf(stored.job.State))) {
      if (unreachable) {
        stored.job.Status = "failed";
        updateJob(ctx, stored.job);
      } else {
        unreachable = GetJobResult(ctx, stored.job) == PollResult::kUnreachable;
      }
    }
    ctx.polls.Release(key);
  }
}

}  // namespace

Result<SpeedTestStruct> StartTest(ServerContext& ctx, const ValidTest& test) {
  const char* refused = "Unable to start the test: the server is stopping";
  switch (test.type) {
    case TestType::kPing:
      if (!ctx.dispatcher.Submit(test.source.ID, [&ctx, agent = test.source, host = test.host] {
            TestPing(ctx, agent, host);
          }))
        return Error{refused};
      return SpeedTestStruct{};
    case TestType::kConnect:
      if (!ctx.dispatcher.Submit(test.source.ID, [&ctx, agent = test.source, host = test.host, port = test.port] {
            TestConnect(ctx, agent, host, port);
          }))
        return Error{refused};
      return SpeedTestStruct{};
    case TestType::kSpeed: break;
  }
  SpeedTestStruct request;
  request.SourceAgent = test.source;
  request.FetchingAgent = *test.destinationAgent;
  request.State = JobStateText(JobState::kPending);
  request.Duration = std::to_string(test.seconds);
  SpeedTestStruct listed = ctx.speedTests.Add(std::move(request));
  if (!ctx.dispatcher.Submit(listed.FetchingAgent.ID, [&ctx, listed] { TestSpeed(ctx, listed); })) {
    ctx.speedTests.SetOutcome(listed.uuid, "failed");
    return Error{refused};
  }
  return listed;
}

void TestPing(ServerContext& ctx, const Agent& agent, const std::string& destination) {
  testReachability(ctx, ReachabilityTest::kPing, agent, destination, "");
}

void TestConnect(ServerContext& ctx, const Agent& agent, const std::string& destination, const std::string& port) {
  testReachability(ctx, ReachabilityTest::kConnect, agent, destination, port);
}

void TestSpeed(ServerContext& ctx, const SpeedTestStruct& request) {
  auto failed = [&] { ctx.speedTests.SetOutcome(request.uuid, "failed"); };
  auto fetchingToken = speedToken(ctx, request.FetchingAgent.AuthToken, "Unable to decode Agent AuthToken:",
                                  "Unable to decrypt Destination Agent AuthToken:");
  if (!fetchingToken) return failed();
  auto sendingToken = speedToken(ctx, request.SourceAgent.AuthToken, "Unable to decode Source Agent AuthToken:",
                                 "Unable to decrypt Agent AuthToken:");
  if (!sendingToken) return failed();

  const Agent& sender = request.SourceAgent;
  // The fetching agent gets a ticket for this one stream, never the sending agent's token.
  const std::string ticket =
      sendingToken->empty()
          ? std::string()
          : MintTestDataTicket(*sendingToken, ParseDecimalInt(request.Duration).value_or(1), ctx.Now());
  AgentCall call;
  call.method = "POST";
  call.path = "/rest/v1/speed";
  call.body = AgentCallBody({{"hostName", "https://" + sender.FQDN + ":" + sender.Port +
                                              "/rest/v1/testdata?seconds=" + request.Duration},
                             {"AuthToken", ticket}});
  call.bearerToken = *fetchingToken;
  call.limit = kSpeedCallLimit;
  call.cancel = &ctx.stopping;
  client::Answer answer = CallAgent(ctx.config, request.FetchingAgent, call);
  if (!answer.ok()) {
    Log("Cannot connect to source agent: " + answer.error);
    return failed();
  }
  SpeedTestStruct accepted;
  if (!decodeAnswer(answer.body, accepted)) return failed();
  // The reference names the job's file: anything but a canonical UUID could name a folder.
  if (!IsCanonicalUUID(accepted.uuid)) {
    Log("Speed test refused: the fetching agent's reference is not a UUID: " + accepted.uuid);
    const std::string key = request.FetchingAgent.ID + "/" + NewUUID();
    storeJob(ctx, key, FailedSpeedJob(key, request, ctx.Now()));
    ctx.speedTests.SetOutcome(request.uuid, "failed", JobIDFromKey(key));
    return;
  }
  const std::string key = request.FetchingAgent.ID + "/" + accepted.uuid;
  storeJob(ctx, key, PendingSpeedJob(key, request));
  ctx.speedTests.SetOutcome(request.uuid, accepted.State.empty() ? request.State : accepted.State,
                            JobIDFromKey(key));
}

PollResult GetJobResult(ServerContext& ctx, JobInfo job) {
  const std::optional<PollTarget> target = pollTarget(job.ID);
  if (!target) return PollResult::kNotPolled;
  // An agent deleted from the registry is called without a host, and that call fails.
  const Agent agent = ctx.config.AgentByID(target->agentID).value_or(Agent{});
  auto token =
      speedToken(ctx, agent.AuthToken, "Unable to decode Agent AuthToken:", "Unable to decrypt Agent AuthToken:");
  if (!token) return PollResult::kNotPolled;

  AgentCall call;
  call.path = "/rest/v1/speed/" + target->reference;
  call.bearerToken = *token;
  call.limit = kSpeedResultCallLimit;
  call.cancel = &ctx.stopping;
  client::Answer answer = CallAgent(ctx.config, agent, call);
  if (!answer.ok()) {
    job.Status = "failed";
    updateJob(ctx, job);
    return PollResult::kUnreachable;
  }
  std::string_view shown = answer.body;
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
  Log("DEBUG: SpeedTest Body: " + WithoutAuthToken(shown));
  SpeedTestStruct result;
  const bool decoded = decodeAnswer(answer.body, result);
  if (ApplyPollAnswer(job, result, decoded, ctx.Now()) == PollOutcome::kWrite) updateJob(ctx, job);
  return PollResult::kAnswered;
}

void ProcessPendingJobs(ServerContext& ctx) {
  ctx.speedTests.Sweep(SpeedClock::now());
  std::map<std::string, std::vector<std::string>> byAgent;
  for (const std::string& key : ctx.index.Pending()) {
    const std::optional<PollTarget> target = pollTarget(JobIDFromKey(key));
    if (!target || !ctx.polls.Claim(key)) continue;
    byAgent[target->agentID].push_back(key);
  }
  for (auto& [agentID, keys] : byAgent) {
    if (ctx.dispatcher.Submit(agentID, [&ctx, group = keys] { pollAgent(ctx, group); })) continue;
    for (const std::string& key : keys) ctx.polls.Release(key);  // polled at a later run
  }
}

}  // namespace pv::server
