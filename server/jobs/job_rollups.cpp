// A stored job's result for the roll-ups, and the choice of the finest source of a window.
#include "server/jobs/job_rollups.h"

#include <charconv>

namespace pv::server {
namespace {

bool within(JobTime from, JobTime now, std::chrono::hours keep) { return keep.count() == 0 || from >= now - keep; }

// A non-negative decimal number that is the whole text; nullopt for anything else.
std::optional<double> plainNumber(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end || !(v >= 0)) return std::nullopt;
  return v;
}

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
  if (r.sample.failed) return r;
  r.sample.value = kind == JobKind::kSpeed ? SpeedBitsPerSecond(job.Speed) : RttMilliseconds(job.RTT);
  // A probe series says its own loss; a connect time in microseconds is finer than RTT's text.
  if (std::optional<double> loss = plainNumber(job.Loss); loss && *loss <= 100) r.sample.lossPercent = *loss;
  if (std::optional<double> us = plainNumber(job.ConnectUs); kind == JobKind::kConnect && r.sample.value && us)
    r.sample.value = *us / 1000;
  return r;
}

Status AddJobToRollups(RollupStore& rollups, const JobInfo& job, JobTime now) {
  std::optional<JobRollup> r = RollupOfJob(job);
  if (!r || !rollups.IsOpen()) return {};
  return rollups.Add(r->series, r->at, r->sample, now);
}

HistorySource FinestSourceCovering(JobTime from, JobTime now, const RetentionSettings& keep) {
  if (within(from, now, keep.scheduledRaw)) return HistorySource::kRaw;
  return FinestTierCovering(from, now, keep);
}

HistorySource FinestTierCovering(JobTime from, JobTime now, const RetentionSettings& keep) {
  if (within(from, now, keep.tiers.minute)) return HistorySource::kMinute;
  if (within(from, now, keep.tiers.hour)) return HistorySource::kHour;
  return HistorySource::kDay;
}

}  // namespace pv::server
