// The job index: decoding a job file into its indexed form, and the queries over it.
#include "server/jobs/job_index.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <tuple>

#include "common/base/process_log.h"
#include "common/base/text.h"

namespace pv::server {
namespace {

std::optional<double> leadingNumber(std::string_view text, std::string_view& rest) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  rest = std::string_view(end, static_cast<std::size_t>(text.data() + text.size() - end));
  return v;
}

// `v` in the unit that `prefix` ("", "K", "M" ... "E") names over `base`; nullopt for another prefix.
std::optional<double> withPrefix(double v, std::string_view prefix, double base) {
  if (prefix.empty()) return v;
  static constexpr std::string_view kPrefixes = "KMGTPE";
  const std::size_t i = prefix.size() == 1 ? kPrefixes.find(prefix[0]) : std::string_view::npos;
  if (i == std::string_view::npos) return std::nullopt;
  for (std::size_t k = 0; k <= i; ++k) v *= base;
  return v;
}

JobOutcome outcomeOf(std::string_view status) {
  if (status == "success") return JobOutcome::kSuccess;
  if (status == "failed") return JobOutcome::kFailed;
  if (status.empty()) return JobOutcome::kNone;
  return JobOutcome::kOther;
}

// Newest first; jobs without a time last; ties by key so that pages are stable.
bool newerFirst(const IndexedJob* a, const IndexedJob* b) {
  if (a->updated != b->updated) {
    if (!a->updated) return false;
    if (!b->updated) return true;
    return *a->updated > *b->updated;
  }
  return a->key < b->key;
}

bool newer(const IndexedJob& a, const IndexedJob& b) { return newerFirst(&a, &b); }

}  // namespace

std::string_view KindName(JobKind kind) {
  switch (kind) {
    case JobKind::kPing: return "ping";
    case JobKind::kConnect: return "connect";
    case JobKind::kSpeed: return "speed";
    case JobKind::kOther: break;
  }
  return "other";
}

std::string_view OutcomeName(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::kSuccess: return "success";
    case JobOutcome::kFailed: return "failed";
    case JobOutcome::kNone: return "none";
    case JobOutcome::kOther: break;
  }
  return "other";
}

JobKind KindOf(std::string_view type) {
  if (type == "ping") return JobKind::kPing;
  if (type == "connect") return JobKind::kConnect;
  if (type == "speed") return JobKind::kSpeed;
  return JobKind::kOther;
}

std::optional<double> RttMilliseconds(std::string_view rtt) {
  std::string_view rest;
  std::optional<double> v = leadingNumber(rtt, rest);
  if (!v || rest != " ms" || *v < 0) return std::nullopt;
  return v;
}

std::optional<double> SpeedBitsPerSecond(std::string_view speed) {
  std::string_view rest;
  std::optional<double> v = leadingNumber(speed, rest);
  if (!v || *v < 0 || !rest.starts_with(' ') || !rest.ends_with("bps")) return std::nullopt;
  return withPrefix(*v, rest.substr(1, rest.size() - 4), 1000);
}

std::optional<double> SizeBytes(std::string_view size) {
  std::string_view rest;
  std::optional<double> v = leadingNumber(size, rest);
  if (!v || *v < 0 || !rest.starts_with(' ') || !rest.ends_with('B')) return std::nullopt;
  return withPrefix(*v, rest.substr(1, rest.size() - 2), 1024);
}

std::optional<std::int32_t> ResolutionMicros(std::string_view resolution) {
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(resolution.data(), resolution.data() + resolution.size(), v);
  if (ec != std::errc() || end == resolution.data() || v < 1 || v > 1'000'000) return std::nullopt;
  const std::string_view unit(end, static_cast<std::size_t>(resolution.data() + resolution.size() - end));
  if (unit == " µs") return v;
  if (unit == " ms" && v <= 1000) return v * 1000;
  return std::nullopt;
}

int MillisDecimals(std::int32_t resolutionUs) {
  if (resolutionUs <= 0) return 6;
  int decimals = 3;
  for (std::int32_t step = resolutionUs; step >= 10 && decimals > 0; step /= 10) --decimals;
  return decimals;
}

std::string RecordedPort(std::string_view port) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || port[0] == '0' || v > 65535) return "";
  return std::string(port);
}

std::string_view LeadingID(std::string_view text) {
  const std::size_t open = text.find(" (");
  return open == std::string_view::npos || !text.ends_with(')') ? text : text.substr(0, open);
}

std::uint32_t JobIndex::pairOfLocked(std::string_view source, std::string_view destination) {
  std::string name;
  name.reserve(source.size() + destination.size() + 1);
  name.append(source).append(1, '\n').append(destination);
  if (auto it = pairNumbers_.find(name); it != pairNumbers_.end()) return it->second;
  const auto number = static_cast<std::uint32_t>(pairs_.size());
  pairs_.push_back(JobPair{std::string(source), std::string(destination)});
  pairNumbers_.emplace(std::move(name), number);
  return number;
}

bool JobIndex::Apply(std::string_view key, std::optional<std::string_view> content) {
  if (!content) {
    std::unique_lock lock(mu_);
    jobs_.erase(std::string(key));
    pending_.erase(std::string(key));
    return true;
  }
  JobInfo info;
  const json::LenientReport report = DecodeJobInfo(*content, info);
  IndexedJob job;
  job.key = std::string(key);
  if (!report.syntaxError) {
    job.kind = KindOf(info.Type);
    job.outcome = outcomeOf(info.Status);
    job.state = JobStateOf(info.State);
    if (std::optional<JobTime> t = ParseJobTime(info.Updated); t && info.Updated != kZeroJobTime) job.updated = t;
    job.rttMs = RttMilliseconds(info.RTT).value_or(-1);
    // A connect record with its time in microseconds shows that time, not the whole milliseconds.
    if (std::optional<std::int64_t> us = ParseDecimalInt(info.ConnectUs);
        job.kind == JobKind::kConnect && job.rttMs >= 0 && us && *us >= 0)
      job.rttMs = static_cast<double>(*us) / 1000;
    auto number = [](const std::string& text) {
      std::string_view rest;
      const std::optional<double> v = leadingNumber(text, rest);
      return v && rest.empty() && *v >= 0 ? static_cast<float>(*v) : -1.0f;
    };
    job.lossPercent = number(info.Loss);
    job.minMs = number(info.Min);
    job.maxMs = number(info.Max);
    job.resolutionUs = ResolutionMicros(info.Resolution).value_or(0);
    job.degraded = std::move(info.Degraded);
    if (job.kind == JobKind::kSpeed) {
      job.bitsPerSecond = SpeedBitsPerSecond(info.Speed).value_or(-1);
      job.cpuBound = CpuBoundOf(info.CPUBound);
    }
    if (job.kind == JobKind::kConnect) job.port = RecordedPort(info.Port);
    job.reason = std::move(info.Reason);
    job.scheduled = !info.Schedule.empty();
  }
  std::unique_lock lock(mu_);
  job.pair = pairOfLocked(info.Source, info.Destination);
  if (AwaitsResult(job.state))
    pending_.insert(job.key);
  else
    pending_.erase(job.key);
  jobs_.insert_or_assign(job.key, std::move(job));
  return !report.syntaxError;
}

void JobIndex::Build(const KVStore& store, const KVStore::ChangeHook& also) {
  {
    std::unique_lock lock(mu_);
    jobs_.clear();
    pending_.clear();
  }
  store.List([&](const std::string& key) {
    Result<std::string> content = store.Read(key);
    if (!Apply(key, content.ok() ? std::string_view(*content) : std::string_view())) Log("json is invalid: " + key);
    if (also && content.ok()) also(key, std::string_view(*content));
    return true;
  });
}

std::vector<std::string> JobIndex::Pending() const {
  std::shared_lock lock(mu_);
  return {pending_.begin(), pending_.end()};
}

void JobIndex::Attach(KVStore& store, KVStore::ChangeHook also) {
  Build(store, also);
  store.SetChangeHook([this, also = std::move(also)](std::string_view key, std::optional<std::string_view> content) {
    Apply(key, content);
    if (also) also(key, content);
  });
}

bool JobIndex::takes(const JobFilter& f, const IndexedJob& j, const JobPair& p) {
  if (!f.type.empty() && (j.kind == JobKind::kOther || KindName(j.kind) != f.type)) return false;
  if (!f.source.empty() && p.source != f.source && LeadingID(p.source) != f.source) return false;
  if (!f.destination.empty() && p.destination != f.destination && LeadingID(p.destination) != f.destination)
    return false;
  if (f.since && (!j.updated || *j.updated < *f.since)) return false;
  if (f.until && (!j.updated || *j.updated >= *f.until)) return false;
  return true;
}

JobSelection JobIndex::Select(const JobFilter& filter, std::size_t offset, std::size_t limit) const {
  std::shared_lock lock(mu_);
  std::vector<const IndexedJob*> taken;
  for (const auto& [key, job] : jobs_) {
    if (takes(filter, job, pairs_[job.pair])) taken.push_back(&job);
  }
  JobSelection out;
  out.total = taken.size();
  if (offset >= taken.size()) return out;
  const std::size_t end = offset + std::min(limit, taken.size() - offset);
  std::partial_sort(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(end), taken.end(), newerFirst);
  out.jobs.reserve(end - offset);
  for (std::size_t i = offset; i < end; ++i) out.jobs.push_back(*taken[i]);
  return out;
}

std::vector<PairLatest> JobIndex::Latest() const {
  std::shared_lock lock(mu_);
  std::map<std::tuple<std::uint32_t, JobKind, std::string>, PairLatest> latest;
  for (const auto& [key, job] : jobs_) {
    if (!job.updated || job.kind == JobKind::kOther ||
        (job.outcome != JobOutcome::kSuccess && job.outcome != JobOutcome::kFailed))
      continue;
    auto [it, fresh] = latest.try_emplace({job.pair, job.kind, job.port});
    PairLatest& l = it->second;
    if (fresh || newer(job, l.latest)) {
      l.pair = job.pair;
      l.kind = job.kind;
      l.port = job.port;
      l.latest = job;
    }
    if (job.outcome == JobOutcome::kSuccess && (!l.success || newer(job, *l.success))) l.success = job;
  }
  std::vector<PairLatest> out;
  out.reserve(latest.size());
  for (auto& [k, l] : latest) out.push_back(std::move(l));
  std::sort(out.begin(), out.end(), [&](const PairLatest& a, const PairLatest& b) {
    const JobPair& pa = pairs_[a.pair];
    const JobPair& pb = pairs_[b.pair];
    return std::tie(pa.source, pa.destination, a.kind, a.port) < std::tie(pb.source, pb.destination, b.kind, b.port);
  });
  return out;
}

std::vector<std::vector<std::size_t>> JobIndex::Counts() const {
  std::vector<std::vector<std::size_t>> counts(4, std::vector<std::size_t>(4, 0));
  std::shared_lock lock(mu_);
  for (const auto& [key, job] : jobs_) ++counts[static_cast<int>(job.kind)][static_cast<int>(job.outcome)];
  return counts;
}

std::vector<std::size_t> JobIndex::DegradedCounts() const {
  std::vector<std::size_t> counts(4, 0);
  std::shared_lock lock(mu_);
  for (const auto& [key, job] : jobs_) {
    if (!job.degraded.empty()) ++counts[static_cast<int>(job.kind)];
  }
  return counts;
}

std::vector<JobPair> JobIndex::Pairs() const {
  std::shared_lock lock(mu_);
  return pairs_;
}

std::vector<std::string> JobIndex::FinalBefore(std::optional<JobTime> scheduledBefore,
                                               std::optional<JobTime> oneOffBefore) const {
  std::vector<std::string> keys;
  std::shared_lock lock(mu_);
  for (const auto& [key, job] : jobs_) {
    const std::optional<JobTime>& cut = job.scheduled ? scheduledBefore : oneOffBefore;
    if (cut && job.updated && *job.updated < *cut && !AwaitsResult(job.state)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::size_t JobIndex::Size() const {
  std::shared_lock lock(mu_);
  return jobs_.size();
}

}  // namespace pv::server
