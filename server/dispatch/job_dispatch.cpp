// Dispatch tasks and the job processor.
#include "server/dispatch/job_dispatch.h"

#include <map>
#include <vector>

#include "common/base/process_log.h"
#include "common/base/text.h"
#include "common/base/uuid.h"
#include "common/secrets/test_data_ticket.h"
#include "server/jobs/speed_figures.h"
#include "server/dispatch/agent_client.h"
#include "server/jobs/job_files.h"
#include "server/jobs/job_results.h"
#include "server/jobs/thresholds.h"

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

// Every record written to the store passes here once it is on disk; a final one is a result,
// for the roll-ups and for remote write. A failed roll-up is logged: the job file stays the record.
void recordStored(ServerContext& ctx, const JobInfo& job) {
  if (AwaitsResult(JobStateOf(job.State))) return;
  if (Status s = AddJobToRollups(ctx.rollups, job, ToJobTime(ctx.Now())); !s.ok())
    Log("Could not add to the roll-ups: " + s.message());
  ctx.remoteWrite.Push(job);
}

// Writes the job; the store's reason when that failed, after logging it.
std::string storeJob(ServerContext& ctx, const std::string& key, const JobInfo& job) {
  Status written = WriteJob(ctx.store, key, job);
  if (written.ok()) {
    recordStored(ctx, job);
    return "";
  }
  Logf("Could not write to kvstore: %s", written.message().c_str());
  return written.message();
}

// The outcome of a stored job: its ID, or the save's failure in its place.
DispatchOutcome stored(ServerContext& ctx, const std::string& key, const JobInfo& job, std::string failure = "") {
  const std::string unsaved = storeJob(ctx, key, job);
  if (!unsaved.empty()) return DispatchOutcome{"", "the job could not be saved: " + unsaved};
  return DispatchOutcome{JobIDFromKey(key), std::move(failure)};
}

// Why an agent did not take a test, logged in the established lines: the call's failure, a
// refused token, or an answer that is not JSON (decoded into `out` otherwise).
template <class T>
std::optional<std::string> refusal(const Agent& agent, const client::Answer& answer, bool tokenOpened, T& out) {
  if (std::optional<std::string> reason = CallFailureReason(answer)) {
    if (!answer.ok()) {
      Log("Cannot connect to source agent: " + answer.error);
    } else {
      Log("Agent " + agent.ID + " refused its token (HTTP " + std::to_string(answer.status) + ")");
      if (!tokenOpened) *reason += " (the stored token cannot be decrypted)";
    }
    return reason;
  }
  if (!decodeAnswer(answer.body, out)) return "not JSON (HTTP " + std::to_string(answer.status) + ")";
  return std::nullopt;
}

// What of a scheduled run's result crosses its schedule's thresholds, as they stand now; empty
// for a one-off job or a schedule since deleted.
std::string degradedFor(const ServerContext& ctx, const JobInfo& job) {
  if (job.Schedule.empty()) return "";
  for (const Schedule& s : ctx.schedules.Snapshot()) {
    if (s.ID == job.Schedule) return DegradedText(job, ThresholdsOf(s));
  }
  return "";
}

// `body` (one JSON object) with a series' count and interval added as numbers.
std::string withSeries(std::string body, const SeriesAsk& series) {
  if (series.empty()) return body;
  body.pop_back();
  body += ",\"count\":" + series.count;
  if (!series.interval.empty()) body += ",\"interval\":" + series.interval;
  return body + "}";
}

DispatchOutcome testReachability(ServerContext& ctx, ReachabilityTest test, const Agent& agent,
                                 const std::string& destination, const std::string& port,
                                 const std::string& schedule, const SeriesAsk& series) {
  Result<std::string> token = AgentClearToken(ctx, agent.AuthToken);
  if (!token.ok()) Log("Unable to Agent AuthToken:" + token.message());
  AgentCall call;
  call.method = "POST";
  if (test == ReachabilityTest::kPing) {
    call.path = "/rest/v1/ping";
    call.body = AgentCallBody({{"hostName", destination}});
    call.by = "ping job";
  } else {
    call.path = "/rest/v1/connect";
    call.body = AgentCallBody({{"hostName", destination}, {"port", port}});
    call.by = "connect job";
  }
  call.body = withSeries(std::move(call.body), series);
  call.bearerToken = token.ok() ? *token : std::string();
  call.limit = kReachabilityCallLimit + std::chrono::duration_cast<std::chrono::seconds>(SeriesSpan(series));
  call.cancel = &ctx.stopping;
  client::Answer answer = CallAgent(ctx, agent, call);
  const std::string key = agent.ID + "/" + NewUUID();
  PingActionStruct result;
  std::optional<std::string> reason = refusal(agent, answer, token.ok(), result);
  JobInfo job = reason ? UnstartedReachabilityJob(test, key, agent, destination, *reason, ctx.Now())
                       : ReachabilityJob(test, key, agent, destination, result, ctx.Now());
  ApplyProbeMembers(job, reason ? std::string_view() : std::string_view(answer.body), series.count, series.interval);
  job.Schedule = schedule;
  job.Degraded = degradedFor(ctx, job);
  return stored(ctx, key, job, reason.value_or(""));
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
  else if (*written) recordStored(ctx, job);
}

// Ends the job at `key` when it still awaits its result and has waited past its limit; forgets
// its pending time once it awaits nothing.
void endIfOverdue(ServerContext& ctx, const std::string& key, JobTime since, const std::string& lastReason) {
  StoredJob now = ReadJob(ctx.store, key);
  if (!now.report.ok || !AwaitsResult(JobStateOf(now.job.State))) {
    ctx.pendingSince.Forget(key);
    return;
  }
  if (ToJobTime(ctx.Now()) - since <= ResultWaitLimit(now.job)) return;
  EndOverdueJob(now.job, lastReason.empty() ? now.job.Reason : lastReason, ctx.Now());
  Log("Job " + now.job.ID + " ended: " + now.job.Reason);
  updateJob(ctx, now.job);
  ctx.pendingSince.Forget(key);
}

// One poll task: the pending jobs of one agent, in order.
void pollAgent(ServerContext& ctx, const std::vector<std::string>& keys) {
  std::optional<std::string> unreachable;  // the reason of the call that found the agent unreachable
  for (const std::string& key : keys) {
    StoredJob stored = ReadJob(ctx.store, key);
    // A job that changed or went since the tick saw it is left alone.
    if (stored.report.ok && AwaitsResult(JobStateOf(stored.job.State))) {
      const JobTime since = ctx.pendingSince.Note(key, ToJobTime(ctx.Now()));
      std::string reason;
      if (unreachable) {
        stored.job.Status = "failed";
        stored.job.Reason = reason = *unreachable;
        updateJob(ctx, stored.job);
      } else {
        PollReport report = GetJobResult(ctx, stored.job);
        reason = report.reason;
        if (report.result == PollResult::kUnreachable) unreachable = report.reason;
      }
      endIfOverdue(ctx, key, since, reason);
    } else {
      ctx.pendingSince.Forget(key);
    }
    ctx.polls.Release(key);
  }
}

// The lane of a ping or connect: its agent's; a series, which holds its call for up to five
// minutes, has a lane of its own beside it, so that the agent's other tests and polls go on.
std::string reachabilityLane(const ValidTest& test) {
  return test.series.empty() ? test.source.ID : test.source.ID + " series";
}

}  // namespace

void DispatchWatch::Finish(DispatchOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
  }
  done_.notify_all();
}

std::optional<DispatchOutcome> DispatchWatch::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  done_.wait_for(lock, limit, [&] { return outcome_.has_value(); });
  return outcome_;
}

Result<SpeedTestStruct> StartTest(ServerContext& ctx, const ValidTest& test, std::shared_ptr<DispatchWatch> watch) {
  const char* refused = "Unable to start the test: the server is stopping";
  auto report = [watch](DispatchOutcome outcome) {
    if (watch) watch->Finish(std::move(outcome));
  };
  switch (test.type) {
    case TestType::kPing:
      if (!ctx.dispatcher.Submit(reachabilityLane(test), [&ctx, report, agent = test.source, host = test.host,
                                                  schedule = test.schedule, series = test.series] {
            report(TestPing(ctx, agent, host, schedule, series));
          }))
        return Error{refused};
      return SpeedTestStruct{};
    case TestType::kConnect:
      if (!ctx.dispatcher.Submit(reachabilityLane(test),
                                 [&ctx, report, agent = test.source, host = test.host, port = test.port,
                                  schedule = test.schedule, series = test.series] {
                                   report(TestConnect(ctx, agent, host, port, schedule, series));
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
  request.Streams = test.streams;
  SpeedTestStruct listed = ctx.speedTests.Add(std::move(request));
  if (!ctx.dispatcher.Submit(listed.FetchingAgent.ID, [&ctx, report, listed, schedule = test.schedule] {
        report(TestSpeed(ctx, listed, schedule));
      })) {
    ctx.speedTests.SetOutcome(listed.uuid, "failed", "", "the server is stopping");
    return Error{refused};
  }
  return listed;
}

std::string StartFailureMessage(const DispatchOutcome& outcome) {
  if (outcome.failure.empty()) return "";
  std::string message = "Failed: the test could not start: " + outcome.failure;
  if (!outcome.jobID.empty()) message += " (job " + outcome.jobID + ")";
  return message;
}

DispatchOutcome TestPing(ServerContext& ctx, const Agent& agent, const std::string& destination,
                         const std::string& schedule, const SeriesAsk& series) {
  return testReachability(ctx, ReachabilityTest::kPing, agent, destination, "", schedule, series);
}

DispatchOutcome TestConnect(ServerContext& ctx, const Agent& agent, const std::string& destination,
                            const std::string& port, const std::string& schedule, const SeriesAsk& series) {
  return testReachability(ctx, ReachabilityTest::kConnect, agent, destination, port, schedule, series);
}

DispatchOutcome TestSpeed(ServerContext& ctx, const SpeedTestStruct& request, const std::string& schedule) {
  // A test that does not start still leaves its job, under a reference of the server's.
  auto failed = [&](const std::string& reason) {
    const std::string key = request.FetchingAgent.ID + "/" + NewUUID();
    JobInfo job = FailedSpeedJob(key, request, reason, ctx.Now());
    job.Schedule = schedule;
    if (request.Streams > 0) job.Streams = std::to_string(request.Streams);
    DispatchOutcome outcome = stored(ctx, key, job, reason);
    if (outcome.jobID.empty()) outcome.failure = reason + "; " + outcome.failure;
    ctx.speedTests.SetOutcome(request.uuid, "failed", outcome.jobID, outcome.failure);
    return outcome;
  };
  auto fetchingToken = speedToken(ctx, request.FetchingAgent.AuthToken, "Unable to decode Agent AuthToken:",
                                  "Unable to decrypt Destination Agent AuthToken:");
  if (!fetchingToken) return failed("the fetching agent's stored token is not readable");
  auto sendingToken = speedToken(ctx, request.SourceAgent.AuthToken, "Unable to decode Source Agent AuthToken:",
                                 "Unable to decrypt Agent AuthToken:");
  if (!sendingToken) return failed("the sending agent's stored token is not readable");

  const Agent& sender = request.SourceAgent;
  // The fetching agent gets a ticket for this one stream (or for each of its streams once), never
  // the sending agent's token.
  const std::int64_t seconds = ParseDecimalInt(request.Duration).value_or(1);
  const std::string ticket = sendingToken->empty() ? std::string()
                             : request.Streams > 0 ? MintTestDataTicket(*sendingToken, seconds, request.Streams, ctx.Now())
                                                   : MintTestDataTicket(*sendingToken, seconds, ctx.Now());
  AgentCall call;
  call.method = "POST";
  call.path = "/rest/v1/speed";
  call.body = AgentCallBody({{"hostName", "https://" + sender.FQDN + ":" + sender.Port +
                                              "/rest/v1/testdata?seconds=" + request.Duration},
                             {"AuthToken", ticket}});
  // The stream count is a number member after the original ones; a test without one sends none.
  if (request.Streams > 0) {
    call.body.pop_back();
    call.body += ",\"streams\":" + std::to_string(request.Streams) + "}";
  }
  call.bearerToken = *fetchingToken;
  call.limit = kSpeedCallLimit;
  call.cancel = &ctx.stopping;
  call.by = "speed job";
  client::Answer answer = CallAgent(ctx, request.FetchingAgent, call);
  SpeedTestStruct accepted;
  if (std::optional<std::string> reason = refusal(request.FetchingAgent, answer, !fetchingToken->empty(), accepted))
    return failed(*reason);
  // The reference names the job's file: anything but a canonical UUID could name a folder.
  if (!IsCanonicalUUID(accepted.uuid)) {
    Log("Speed test refused: the fetching agent's reference is not a UUID: " + accepted.uuid);
    return failed("the fetching agent's reference is not a UUID");
  }
  const std::string key = request.FetchingAgent.ID + "/" + accepted.uuid;
  ctx.pendingSince.Note(key, ToJobTime(ctx.Now()));
  JobInfo pending = PendingSpeedJob(key, request);
  pending.Schedule = schedule;
  if (request.Streams > 0) pending.Streams = std::to_string(request.Streams);
  DispatchOutcome outcome = stored(ctx, key, pending);
  ctx.speedTests.SetOutcome(request.uuid,
                            !outcome.failure.empty() ? "failed"
                            : accepted.State.empty() ? request.State
                                                     : accepted.State,
                            outcome.jobID, outcome.failure);
  return outcome;
}

PollReport GetJobResult(ServerContext& ctx, JobInfo job) {
  const std::optional<PollTarget> target = pollTarget(job.ID);
  if (!target) return {};
  // An agent deleted from the registry is called without a host, and that call fails.
  const Agent agent = ctx.config.AgentByID(target->agentID).value_or(Agent{});
  auto token =
      speedToken(ctx, agent.AuthToken, "Unable to decode Agent AuthToken:", "Unable to decrypt Agent AuthToken:");
  if (!token) return {};

  AgentCall call;
  call.path = "/rest/v1/speed/" + target->reference;
  call.bearerToken = *token;
  call.limit = kSpeedResultCallLimit;
  call.cancel = &ctx.stopping;
  call.by = "poll";
  client::Answer answer = CallAgent(ctx, agent, call);
  // No answer, or a refused token: the job waits for the next tick with the reason.
  if (std::optional<std::string> reason = CallFailureReason(answer)) {
    job.Status = "failed";
    job.Reason = *reason;
    updateJob(ctx, job);
    return {PollResult::kUnreachable, *reason};
  }
  std::string_view shown = answer.body;
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
  Log("DEBUG: SpeedTest Body: " + WithoutAuthToken(shown));
  SpeedTestStruct result;
  const bool decoded = decodeAnswer(answer.body, result);
  if (!decoded && result.State.empty()) {
    job.Status = "failed";
    job.Reason = "not JSON (HTTP " + std::to_string(answer.status) + ")";
    updateJob(ctx, job);
    return {PollResult::kAnswered, job.Reason};
  }
  if (ApplyPollAnswer(job, result, decoded, ctx.Now()) == PollOutcome::kWrite) {
    if (!AwaitsResult(JobStateOf(job.State))) {
      ApplySpeedFigures(job, answer.body);
      job.Degraded = degradedFor(ctx, job);
    }
    updateJob(ctx, job);
  }
  return {PollResult::kAnswered, ""};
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
