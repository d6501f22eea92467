// The roll-ups' first opening and the retention pass.
#include "server/dispatch/retention.h"

#include <algorithm>
#include <filesystem>

#include "common/base/process_log.h"
#include "server/jobs/job_files.h"

namespace pv::server {
namespace {

// Every final job of the store added to a fresh store in `folder`; the number added.
Result<std::size_t> importJobs(const ServerContext& ctx, const std::filesystem::path& folder) {
  RollupStore fresh;
  if (Result<RollupOpening> opened = fresh.Open(folder); !opened.ok()) return opened.error();
  const JobTime now = ToJobTime(ctx.Now());
  std::size_t added = 0;
  Status failed;
  ForEachJob(ctx.store, [&](StoredJob& job) {
    if (!job.report.ok || !RollupOfJob(job.job)) return true;
    failed = AddJobToRollups(fresh, job.job, now);
    added += failed.ok();
    return failed.ok();
  });
  if (!failed.ok()) return failed.error();
  if (Status s = fresh.Fold(now); !s.ok()) return s.error();
  return added;
}

std::chrono::hours days(std::int64_t given, std::int64_t fallback, const char* name) {
  if (given < 0 || given > kMaxRetentionDays) {
    Logf("Ignoring -%s %lld: it must be from 0 (for ever) to %lld days; using %lld", name,
         static_cast<long long>(given), static_cast<long long>(kMaxRetentionDays), static_cast<long long>(fallback));
    given = fallback;
  }
  return std::chrono::hours(24 * given);
}

// The keys of the final job files whose time is before their cut (`scheduledBefore` for runs of
// a schedule, `oneOffBefore` for the others; nullopt keeps them), in listing order. A job's time
// is set before its file is written, so a file changed since the later cut holds no older job
// and is judged by its status alone; only the others are read.
std::vector<std::string> expiredJobs(const KVStore& store, std::optional<JobTime> scheduledBefore,
                                     std::optional<JobTime> oneOffBefore, std::size_t& read) {
  std::vector<std::string> keys;
  if (!scheduledBefore && !oneOffBefore) return keys;
  const JobTime later = scheduledBefore && oneOffBefore ? std::max(*scheduledBefore, *oneOffBefore)
                                                        : scheduledBefore ? *scheduledBefore : *oneOffBefore;
  const auto candidateBefore = std::chrono::file_clock::from_sys(later);
  store.ListModified([&](const std::string& key, std::optional<std::filesystem::file_time_type> modified) {
    if (modified && *modified >= candidateBefore) return true;
    ++read;
    const StoredJob stored = ReadJob(store, key);
    if (!stored.report.ok) return true;
    const std::optional<JobTime>& cut = stored.job.Schedule.empty() ? oneOffBefore : scheduledBefore;
    const std::optional<JobTime> at = ParseJobTime(stored.job.Updated);
    if (cut && at && stored.job.Updated != kZeroJobTime && *at < *cut && !AwaitsResult(JobStateOf(stored.job.State)))
      keys.push_back(key);
    return true;
  });
  return keys;
}

}  // namespace

void DefineRetentionFlags(FlagSet& flags, RetentionFlags& out) {
  const RetentionFlags d;
  flags.Int("keep-scheduled-days", d.scheduledDays, "Days to keep the job files of scheduled runs, 0 for ever",
            &out.scheduledDays);
  flags.Int("keep-one-off-days", d.oneOffDays, "Days to keep the job files of one-off jobs, 0 for ever",
            &out.oneOffDays);
  flags.Int("keep-1m-days", d.minuteDays, "Days to keep the 1-minute roll-ups, 0 for ever", &out.minuteDays);
  flags.Int("keep-1h-days", d.hourDays, "Days to keep the 1-hour roll-ups, 0 for ever", &out.hourDays);
  flags.Int("keep-1d-days", d.dayDays, "Days to keep the 1-day roll-ups, 0 for ever", &out.dayDays);
}

RetentionSettings RetentionFromFlags(const RetentionFlags& f) {
  const RetentionFlags d;
  RetentionSettings s;
  s.scheduledRaw = days(f.scheduledDays, d.scheduledDays, "keep-scheduled-days");
  s.oneOffRaw = days(f.oneOffDays, d.oneOffDays, "keep-one-off-days");
  s.tiers.minute = days(f.minuteDays, d.minuteDays, "keep-1m-days");
  s.tiers.hour = days(f.hourDays, d.hourDays, "keep-1h-days");
  s.tiers.day = days(f.dayDays, d.dayDays, "keep-1d-days");
  return s;
}

Result<RollupOpening> OpenRollups(ServerContext& ctx) {
  namespace fs = std::filesystem;
  const fs::path folder = ctx.settings.rollupsFolder;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    if (ec) return Error{"stat " + folder.string() + ": " + ec.message()};
    const fs::path building = folder.string() + ".new";
    fs::remove_all(building, ec);
    if (ec) return Error{"remove " + building.string() + ": " + ec.message()};
    Result<std::size_t> added = importJobs(ctx, building);
    if (!added.ok()) return added.error();
    fs::rename(building, folder, ec);
    if (ec) return Error{"rename " + building.string() + ": " + ec.message()};
    Logf("Roll-ups made in %s from %zu stored results", folder.c_str(), *added);
  }
  return ctx.rollups.Open(folder);
}

RetentionPass ApplyRetention(ServerContext& ctx) {
  RetentionPass pass;
  if (!ctx.rollups.IsOpen()) return pass;
  const JobTime now = ToJobTime(ctx.Now());
  if (Status s = ctx.rollups.Fold(now); !s.ok()) Log("Unable to fold the roll-ups: " + s.message());
  const RetentionSettings& keep = ctx.retention;
  auto cut = [&](std::chrono::hours h) { return h.count() ? std::optional<JobTime>(now - h) : std::nullopt; };
  for (const std::string& key : expiredJobs(ctx.store, cut(keep.scheduledRaw), cut(keep.oneOffRaw), pass.filesRead)) {
    if (Status s = ctx.store.Erase(key); s.ok()) {
      ++pass.jobFiles;
    } else {
      ++pass.unremoved;
      Log("Unable to remove an expired job file: " + s.message());
    }
  }
  pass.tierFiles = ctx.rollups.Expire(now, keep.tiers);
  // A cell whose latest result went with the files learns its new one from what is left.
  if (ctx.index.NeedsRepair()) ctx.index.RepairCells(ctx.store);
  if (pass.jobFiles || pass.tierFiles)
    Logf("Retention: removed %zu job files and %zu roll-up files", pass.jobFiles, pass.tierFiles);
  return pass;
}

void ApplyRetentionWhenDue(ServerContext& ctx) {
  const JobTime now = ToJobTime(ctx.Now());
  if (ctx.lastRetention && now - *ctx.lastRetention < kRetentionInterval) {
    // A job erased by hand may have been its cell's latest result.
    if (ctx.index.NeedsRepair()) ctx.index.RepairCells(ctx.store);
    return;
  }
  ctx.lastRetention = now;
  ApplyRetention(ctx);
}

}  // namespace pv::server
