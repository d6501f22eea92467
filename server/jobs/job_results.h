// How agents' answers become job records: the record of a ping or connect answer, the pending
// record of an accepted speed test, and what a poll answer changes. No network and no store here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/records.h"
#include "server/jobs/job_record.h"
#include "server/config/server_config.h"
#include "server/jobs/speed_tests.h"

namespace pv::server {

// "<ID> (<Name>)", the form of an agent in a job's Source and Destination.
std::string AgentLabel(const Agent& agent);

// The body of a call to an agent: one compact JSON object of string members in the given order.
std::string AgentCallBody(const std::vector<std::pair<std::string, std::string>>& members);

enum class ReachabilityTest { kPing, kConnect };

// The "completed" job of an agent's ping or connect answer, stored under `key`. Only the first
// result item counts: status "up" gives "success" and its value as RTT (a ping value read with
// its unit, a connect value in whole milliseconds); anything else, or no item at all, gives
// "failed" with RTT "N/A" and a Reason: the answer's "message", else "no reply" (ping),
// "no connection" (connect) or "no result in the agent's answer".
JobInfo ReachabilityJob(ReachabilityTest test, const std::string& key, const Agent& agent,
                        const std::string& destination, const PingActionStruct& answer,
                        std::chrono::system_clock::time_point now);

// The members that an agent's ping or connect answer adds to the original ones, read from its text
// `answer` into `job`: Clock and Resolution ("clock", "resolution_us"), ConnectUs ("connect_us"),
// and for a series (`count` not empty: the probes asked, `interval` the seconds between them)
// Count, Interval, Sent, Received, Loss, Min, Avg, Max, Mdev, RTTs (each probe's ms joined by
// blanks, "lost" for a lost one) and Failures ("3 refused, 1 timed out"). A member the answer
// lacks, or holds in another form than the agent writes it, is left empty; an answer that is not
// JSON changes only Count and Interval.
void ApplyProbeMembers(JobInfo& job, std::string_view answer, const std::string& count, const std::string& interval);

// A clock step in words: "1 µs", "250 µs", "1 ms", "16 ms"; "" for a step below 1.
std::string ResolutionText(std::int64_t us);

// The job of a ping or connect test that its agent did not take (the call failed, the token
// was refused, the answer was not JSON): "completed" and "failed" as a failed test is, with
// `reason`.
JobInfo UnstartedReachabilityJob(ReachabilityTest test, const std::string& key, const Agent& agent,
                                 const std::string& destination, const std::string& reason,
                                 std::chrono::system_clock::time_point now);

// The "pending" job of a speed test that its fetching agent accepted, stored under `key`.
JobInfo PendingSpeedJob(const std::string& key, const SpeedTestStruct& request);

// The final job of a speed test that could not start, or whose fetching agent's answer cannot
// stand as a job (a reference that is not a canonical UUID): "complete" and "failed" with
// `reason`, stamped `now`, stored under `key`.
JobInfo FailedSpeedJob(const std::string& key, const SpeedTestStruct& request, const std::string& reason,
                       std::chrono::system_clock::time_point now);

// How long a job may await its result before it ends failed: its length (Duration, whole
// seconds; 0 when it is not a number) plus ten minutes.
inline constexpr std::chrono::minutes kResultGrace{10};
std::chrono::seconds ResultWaitLimit(const JobInfo& job);

// Ends a job that awaited its result for longer than ResultWaitLimit: "complete", "failed",
// Reason "no result within <limit>" (with `lastReason`, the poll's own failure, when known),
// Updated `now`.
void EndOverdueJob(JobInfo& job, std::string lastReason, std::chrono::system_clock::time_point now);

// What a poll answer does to the job.
enum class PollOutcome {
  kWrite,      // the job was changed: write it back
  kUnchanged,  // nothing to write (the answer could not be read)
};

// Applies a fetching agent's answer to a polled job. `decoded` tells whether the answer read as
// JSON at all. An answer that read but carries an empty state means the agent no longer knows
// the test (it was restarted, or forgot it): the job becomes final, "complete" and "failed".
// "complete" without result items is "failed"; "RTT", "Throughput" and "Data Size" items fill
// RTT, Speed and Size (the last of a type counts); Updated becomes `now`. A final answer sets
// Reason: why it failed, or empty when it succeeded.
PollOutcome ApplyPollAnswer(JobInfo& job, const SpeedTestStruct& answer, bool decoded,
                            std::chrono::system_clock::time_point now);

// A speed answer for the log: the text of every "AuthToken" member's string value removed.
std::string WithoutAuthToken(std::string_view body);

}  // namespace pv::server
