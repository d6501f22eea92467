// Dispatch of tests to agents: the tasks that post a ping, connect or speed test to an agent and
// store its job, and the job processor that polls fetching agents for pending speed results.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/result.h"
#include "server/job_record.h"
#include "server/job_store.h"
#include "server/server_config.h"

namespace pv::server {

// Time limits of the calls to agents, for the whole exchange.
inline constexpr std::chrono::seconds kReachabilityCallLimit{20};
inline constexpr std::chrono::seconds kSpeedCallLimit{70};
inline constexpr std::chrono::seconds kSpeedResultCallLimit{10};

// Posts a ping of `destination` to `agent` and stores the "completed" job under the agent's ID
// and a new reference. A failed call or an answer that is not JSON is logged and stores nothing.
void TestPing(Agent agent, std::string destination);

// As TestPing for a TCP connect to `destination` and `port`.
void TestConnect(Agent agent, std::string destination, std::string port);

// Posts the speed test of the list entry `entry` (server/speed_tests.h) to its fetching agent;
// once accepted, removes the entry and stores the "pending" job under the fetching agent's ID and
// the reference it returned. Any failure is reported (log or standard output) and stores nothing.
void TestSpeed(std::uint64_t entry);

// Each of the three on a task of its own; the caller never waits for it.
void StartTestPing(const Agent& agent, const std::string& destination);
void StartTestConnect(const Agent& agent, const std::string& destination, const std::string& port);
void StartTestSpeed(std::uint64_t entry);
// Waits until every task started above has ended (for tests; the server never waits).
void WaitForDispatchTasks();

// Polls every pending (or state-less) job of `store` in listing order, one after another, and
// writes back what each poll brings. A job file that does not parse is logged with
// "json is invalid" and skipped. Returns no error.
Status ProcessPendingJobs(KVStore& store = kvstore);

// Polls one job (`job.ID` the job ID) and writes its result, only while the job's file still
// exists: an unreachable agent gives Status "failed" (still pending); an answer, see
// ApplyPollAnswer (server/job_results.h).
void GetJobResult(KVStore& store, JobInfo job);

}  // namespace pv::server
