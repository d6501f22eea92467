// A stored job's result for the roll-ups, and the choice of the finest source of a window.
#include "server/jobs/job_rollups.h"

namespace pv::server {
namespace {

bool within(JobTime from, JobTime now, std::chrono::hours keep) { return keep.count() == 0 || from >= now - keep; }

}  // namespace

std::optional<JobRollup> RollupOfJob(const JobInfo& job) {
  const JobKind kind = KindOf(job.Type);
  const JobState state = JobStateOf(job.State);
  if (kind == JobKind::kOther || AwaitsResult(state) || (job.Status != "success" && job.Status != "failed"))
    return std::nullopt;
  std::optional<JobTime> at = ParseJobTime(job.Updated);
  if (!at || job.Updated == kZeroJobTime) return std::nullopt;
  JobRollup r;
  r.series = {kind, job.Source, job.Destination, kind == JobKind::kConnect ? RecordedPort(job.Port) : std::string()};
  r.at = *at;
  r.sample.failed = job.Status == "failed";
  r.sample.lossPercent = r.sample.failed ? 100 : 0;
  if (!r.sample.failed) r.sample.value = kind == JobKind::kSpeed ? SpeedBitsPerSecond(job.Speed) : RttMilliseconds(job.RTT);
  return r;
}

Status AddJobToRollups(RollupStore& rollups, const JobInfo& job, JobTime now) {
  std::optional<JobRollup> r = RollupOfJob(job);
  if (!r || !rollups.IsOpen()) return {};
  return rollups.Add(r->series, r->at, r->sample, now);
}

HistorySource FinestSourceCovering(JobTime from, JobTime now, const RetentionSettings& keep) {
  if (within(from, now, keep.scheduledRaw)) return HistorySource::kRaw;
  if (within(from, now, keep.tiers.minute)) return HistorySource::kMinute;
  if (within(from, now, keep.tiers.hour)) return HistorySource::kHour;
  return HistorySource::kDay;
}

}  // namespace pv::server
