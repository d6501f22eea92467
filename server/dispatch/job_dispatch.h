// Dispatch of tests to agents: starting a checked test on the dispatcher, the tasks that post a
// ping, connect or speed test to an agent and store its job, and the job processor that polls
// fetching agents for pending speed results, several agents at the same time.
#pragma once

#include <chrono>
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

// Hands a checked test to the dispatcher and returns at once. A ping or connect test runs on
// the lane of its agent; a speed test is first added to the speed list (which gives it its
// reference) and runs on the lane of its fetching agent. Returns the speed request as listed
// (an empty record for ping and connect). Error: the dispatcher took no more work (the server
// is stopping); a speed request is then marked "failed" in the list.
Result<SpeedTestStruct> StartTest(ServerContext& ctx, const ValidTest& test);

// The dispatch tasks, as a worker runs them. Ping and connect post the test to `agent` and store
// the "completed" job under the agent's ID and a new reference; a failed call or an answer that
// is not JSON is logged and stores nothing.
void TestPing(ServerContext& ctx, const Agent& agent, const std::string& destination);
void TestConnect(ServerContext& ctx, const Agent& agent, const std::string& destination, const std::string& port);

// Posts the speed test `request` (an entry of the speed list) to its fetching agent. Accepted
// with a canonical UUID as its reference: stores the "pending" job under the fetching agent's ID
// and that reference. Accepted with any other reference: logs it and stores a final, failed job
// under a reference of the server's. Either way the list entry gets the agent's state and the
// job's ID. Any earlier failure is reported (log or standard output), stores nothing and marks
// the entry "failed".
void TestSpeed(ServerContext& ctx, const SpeedTestStruct& request);

// What one poll came to.
enum class PollResult {
  kAnswered,     // the agent answered (whatever it said)
  kUnreachable,  // no answer: the job got Status "failed" and stays pending
  kNotPolled,    // no call was made (no agent ID in the job ID, or a token that is not base64)
};

// Polls one job (`job.ID` the job ID) and writes its result, only while the job's file still
// exists: an unreachable agent gives Status "failed" (still pending); an answer, see
// ApplyPollAnswer (server/jobs/job_results.h).
PollResult GetJobResult(ServerContext& ctx, JobInfo job);

// The job processor's run, made on every tick: sweeps stale speed requests, then queues one poll
// task per fetching agent for its pending jobs (from the index's pending set, never a walk of
// the files) that are not in flight already, and returns without waiting for them. A task
// polls its agent's jobs one after another in key order; once a call finds the agent
// unreachable, its remaining jobs of this run are marked as that poll marks them, without a call.
void ProcessPendingJobs(ServerContext& ctx);

}  // namespace pv::server
