// What a stored job gives the roll-up tiers, how long raw files and tiers are kept, and which of
// them a view of a time window reads.
#pragma once

#include <chrono>
#include <optional>

#include "common/base/result.h"
#include "server/jobs/job_record.h"
#include "server/jobs/rollup_store.h"

namespace pv::server {

// How long job files and each tier are kept; zero keeps them for ever.
struct RetentionSettings {
  std::chrono::hours scheduledRaw{24 * 30};  // job files of scheduled runs
  std::chrono::hours oneOffRaw{0};           // job files of one-off jobs
  TierRetention tiers;                       // 1-minute 90 days, 1-hour 2 years, 1-day for ever
};

// One final result of a job as the roll-ups take it.
struct JobRollup {
  RollupSeries series;
  JobTime at;
  RollupSample sample;
};

// The result of a final ping, connect or speed job that succeeded or failed and has a time:
// its series (type, Source, Destination, connect's recorded port), its time, its value (RTT in
// ms, a connect time from its microseconds when it has them, throughput in bits per second) and
// its loss (100 % when it failed, a probe series' own loss, else 0). nullopt for
// a job that awaits its result, has no outcome or time, or is of another type.
std::optional<JobRollup> RollupOfJob(const JobInfo& job);

// Adds a final job's result to the roll-ups; nothing for a job RollupOfJob passes over or when
// the store is not open. Errors: the store's.
Status AddJobToRollups(RollupStore& rollups, const JobInfo& job, JobTime now);

// Where the results of a window come from: the job files, or a tier.
enum class HistorySource { kRaw, kMinute, kHour, kDay };

// The finest source that still holds every result from `from` to `now`: the job files while
// `from` is within the retention of scheduled runs' files, then the 1-minute, 1-hour and 1-day
// tiers while within theirs.
HistorySource FinestSourceCovering(JobTime from, JobTime now, const RetentionSettings& keep);

// The finest tier that still holds every result from `from` to `now`: 1-minute, 1-hour, then
// 1-day, each while within its retention.
HistorySource FinestTierCovering(JobTime from, JobTime now, const RetentionSettings& keep);

}  // namespace pv::server
