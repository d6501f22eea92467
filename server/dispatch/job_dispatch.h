// Dispatch of tests to agents: starting a checked test on the dispatcher, the tasks that post a
// ping, connect or speed test to an agent and store its job, and the job processor that polls
// fetching agents for pending speed results, several agents at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/result.h"
#include "server/context/server_context.h"
#include "server/dispatch/test_request.h"
#include "server/jobs/job_record.h"

namespace pv::server {

// Time limits of the calls to agents, for the whole exchange.
inline constexpr std::chrono::seconds kReachabilityCallLimit{20};
inline constexpr std::chrono::seconds kSpeedCallLimit{70};
inline constexpr std::chrono::seconds kSpeedResultCallLimit{10};

// What a dispatch task came to.
struct DispatchOutcome {
  std::string jobID;    // the job it stored; empty when none could be saved
  std::string failure;  // why the agent did not take the test; empty when it did
};

// One dispatch's outcome, handed from its task to a starter that waits for it. Thread-safe.
class DispatchWatch {
 public:
  void Finish(DispatchOutcome outcome);
  // The outcome once the task has ended, waiting at most `limit`; nullopt while it runs.
  std::optional<DispatchOutcome> Wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::optional<DispatchOutcome> outcome_;  // guarded by mu_
};

// How long the new-job form and the REST speed request wait for the dispatch they started, so
// that a test its agent did not take is answered as such. A ping or connect ends within about
// 2 s; a speed test is accepted at once. A longer dispatch is answered as started.
inline constexpr std::chrono::seconds kStartReportWait{3};

// Hands a checked test to the dispatcher and returns at once. A ping or connect test runs on
// the lane of its agent; a speed test is first added to the speed list (which gives it its
// reference) and runs on the lane of its fetching agent. Returns the speed request as listed
// (an empty record for ping and connect). `watch`, when given, receives the task's outcome.
// Error: the dispatcher took no more work (the server is stopping); a speed request is then
// marked "failed" in the list.
Result<SpeedTestStruct> StartTest(ServerContext& ctx, const ValidTest& test,
                                  std::shared_ptr<DispatchWatch> watch = nullptr);

// The page's message for a dispatch that ended in `outcome`: empty when the agent took the
// test, else "Failed: the test could not start: <reason>" and the job that records it.
std::string StartFailureMessage(const DispatchOutcome& outcome);

// The dispatch tasks, as a worker runs them. Every test leaves a job. Ping and connect post the
// test to `agent` and store the "completed" job under the agent's ID and a new reference; when
// the agent does not take the test (the call failed, 401 or 403, an answer that is not JSON)
// the job is "completed" and "failed" with the reason, and the failure is logged. `schedule`
// is the ID of the schedule the test is a run of (empty for a one-off), kept in the job, and a
// run past its schedule's thresholds is stored with Degraded saying what crossed them.
// `series` asks the agent for a probe series ("count", "interval"); the call's time limit then
// covers the series. The answer's added members fill the job (ApplyProbeMembers).
DispatchOutcome TestPing(ServerContext& ctx, const Agent& agent, const std::string& destination,
                         const std::string& schedule = "", const SeriesAsk& series = {});
DispatchOutcome TestConnect(ServerContext& ctx, const Agent& agent, const std::string& destination,
                            const std::string& port, const std::string& schedule = "",
                            const SeriesAsk& series = {});

// Posts the speed test `request` (an entry of the speed list) to its fetching agent. Accepted
// with a canonical UUID as its reference: stores the "pending" job under the fetching agent's ID
// and that reference. Not accepted (a stored token that is not base64, a failed call, 401 or
// 403, not JSON, a reference that is not a canonical UUID): the failure is reported (log or
// standard output) and a final job, "complete" and "failed" with the reason, is stored under a
// reference of the server's. Either way the list entry gets the state, the job's ID and the
// reason.
DispatchOutcome TestSpeed(ServerContext& ctx, const SpeedTestStruct& request, const std::string& schedule = "");

// What one poll came to.
enum class PollResult {
  kAnswered,     // the agent answered (whatever it said)
  kUnreachable,  // no answer, or the token refused: Status "failed", the reason, still pending
  kNotPolled,    // no call was made (no agent ID in the job ID, or a token that is not base64)
};
struct PollReport {
  PollResult result = PollResult::kNotPolled;
  std::string reason;  // why the poll failed, when it did
};

// Polls one job (`job.ID` the job ID) and writes its result, only while the job's file still
// exists: an unreachable agent, a refused token or an answer that is not JSON give Status
// "failed" and the reason in Reason (still pending); an answer, see ApplyPollAnswer
// (server/jobs/job_results.h).
PollReport GetJobResult(ServerContext& ctx, JobInfo job);

// The job processor's run, made on every tick: sweeps stale speed requests, then queues one poll
// task per fetching agent for its pending jobs (from the index's pending set, never a walk of
// the files) that are not in flight already, and returns without waiting for them. A task
// polls its agent's jobs one after another in key order; once a call finds the agent
// unreachable, its remaining jobs of this run are marked as that poll marks them, without a call.
// A job still awaiting its result once ResultWaitLimit has passed since it was first seen
// pending (ctx.pendingSince, by ctx.now) ends "complete" and "failed" (EndOverdueJob).
void ProcessPendingJobs(ServerContext& ctx);

}  // namespace pv::server
