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

// Reads the longest number at the front and leaves what follows in `rest`: "12.3456 ms" gives
// 12.3456 and " ms". Leading blanks or a plus sign are refused, and `rest` is set only on success,
// so callers test the result before they look at it.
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
  // Runs once more than the letter's index: "M" is at index 1, so 8 with base 1000 becomes 8 *
  // 1000 * 1000.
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
  // Two jobs without a time compare equal here and fall through to the key.
  if (a->updated != b->updated) {
    if (!a->updated) return false;
    if (!b->updated) return true;
    return *a->updated > *b->updated;
  }
  return a->key < b->key;
}

// The order by which a cell's slots pick their job. On equal times the smaller key wins, so the
// winner does not depend on the order in which jobs arrive.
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
  // The unit must match exactly, so another unit or trailing text gives nullopt rather than a
  // wrongly scaled time.
  if (!v || rest != " ms" || *v < 0) return std::nullopt;
  return v;
}

std::optional<double> SpeedBitsPerSecond(std::string_view speed) {
  std::string_view rest;
  std::optional<double> v = leadingNumber(speed, rest);
  if (!v || *v < 0 || !rest.starts_with(' ') || !rest.ends_with("bps")) return std::nullopt;
  // Cuts the leading space and "bps" off `rest`: " Mbps" has 5 characters and leaves the 1
  // character "M"; " bps" leaves "", which means no multiple.
  return withPrefix(*v, rest.substr(1, rest.size() - 4), 1000);
}

std::optional<double> SizeBytes(std::string_view size) {
  std::string_view rest;
  std::optional<double> v = leadingNumber(size, rest);
  if (!v || *v < 0 || !rest.starts_with(' ') || !rest.ends_with('B')) return std::nullopt;
  // Here 2 characters go, the space and the "B": " KB" leaves "K" and " B" leaves "".
  return withPrefix(*v, rest.substr(1, rest.size() - 2), 1024);
}

std::optional<std::int32_t> ResolutionMicros(std::string_view resolution) {
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(resolution.data(), resolution.data() + resolution.size(), v);
  // The upper bound here and the 1000 for milliseconds below give both units the same ceiling of
  // 1,000,000 µs, and the multiplication cannot overflow. A fraction such as "1.5 ms" stops at the
  // point and then fails the unit comparison.
  if (ec != std::errc() || end == resolution.data() || v < 1 || v > 1'000'000) return std::nullopt;
  const std::string_view unit(end, static_cast<std::size_t>(resolution.data() + resolution.size() - end));
  if (unit == " µs") return v;
  if (unit == " ms" && v <= 1000) return v * 1000;
  return std::nullopt;
}

int MillisDecimals(std::int32_t resolutionUs) {
  if (resolutionUs <= 0) return 6;
  int decimals = 3;
  // Each whole factor of ten in the step costs one decimal: 50 goes to 5 and leaves 2 decimals,
  // while 1 to 9 keep all 3.
  for (std::int32_t step = resolutionUs; step >= 10 && decimals > 0; step /= 10) --decimals;
  return decimals;
}

std::string RecordedPort(std::string_view port) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole text must be the number. A leading zero is refused along with 0 itself, so a port
  // has a single spelling; the text is part of the cell key, where two spellings would make two
  // cells.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || port[0] == '0' || v > 65535) return "";
  return std::string(port);
}

std::string_view LeadingID(std::string_view text) {
  const std::size_t open = text.find(" (");
  // Both marks are needed for a cut: "3 (lab" without its closing parenthesis comes back whole.
  return open == std::string_view::npos || !text.ends_with(')') ? text : text.substr(0, open);
}

DecodedJob DecodeIndexedJob(std::string_view key, std::string_view content) {
  DecodedJob out;
  JobInfo info;
  const json::LenientReport report = DecodeJobInfo(content, info);
  IndexedJob& job = out.job;
  job.key = std::string(key);
  // Only a syntax error counts as not parsed. The job then keeps its defaults apart from the key,
  // so it has no time, kind or outcome and cannot become a cell's result.
  out.parsed = !report.syntaxError;
  if (out.parsed) {
    job.kind = KindOf(info.Type);
    job.outcome = outcomeOf(info.Status);
    job.state = JobStateOf(info.State);
    // The zero time is stored as no time; otherwise it would sort and be dropped as a real, very
    // old one.
    if (std::optional<JobTime> t = ParseJobTime(info.Updated); t && info.Updated != kZeroJobTime) job.updated = t;
    // The value -1 also guards the next step: a connect time replaces only an RTT that could be
    // read. With RTT "12 ms" and ConnectUs "12345" the job ends up with 12.345.
    job.rttMs = RttMilliseconds(info.RTT).value_or(-1);
    // A connect record with its time in microseconds shows that time, not the whole milliseconds.
    if (std::optional<std::int64_t> us = ParseDecimalInt(info.ConnectUs);
        job.kind == JobKind::kConnect && job.rttMs >= 0 && us && *us >= 0)
      job.rttMs = static_cast<double>(*us) / 1000;
    // Unlike the texts with units, these must be a bare number: anything left after it, or a
    // negative value, gives -1.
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
    // Other kinds keep an empty port, so each of their pairs has one cell per kind, while connect
    // jobs get one per port.
    if (job.kind == JobKind::kConnect) job.port = RecordedPort(info.Port);
    job.reason = std::move(info.Reason);
    job.scheduled = !info.Schedule.empty();
  }
  // Taken over even when the file did not parse, because Apply gives every job a pair number.
  out.pair = JobPair{std::move(info.Source), std::move(info.Destination)};
  return out;
}

namespace {

// The filter's type, source and destination, which need no time.
bool takesKindAndPair(const JobFilter& f, JobKind kind, const JobPair& p) {
  // A job of kind kOther fails every type filter, even the text "other", since its real type text
  // is not kept.
  if (!f.type.empty() && (kind == JobKind::kOther || KindName(kind) != f.type)) return false;
  if (!f.source.empty() && p.source != f.source && LeadingID(p.source) != f.source) return false;
  return f.destination.empty() || p.destination == f.destination || LeadingID(p.destination) == f.destination;
}

}  // namespace

bool FilterTakes(const JobFilter& f, const IndexedJob& j, const JobPair& p) {
  if (!takesKindAndPair(f, j.kind, p)) return false;
  // The range is half open, so adjoining ranges share no job. A job without a time fails as soon
  // as either bound is set.
  if (f.since && (!j.updated || *j.updated < *f.since)) return false;
  if (f.until && (!j.updated || *j.updated >= *f.until)) return false;
  return true;
}

namespace {

// A job that counts as a cell's result: final kind, a time and an outcome.
bool isResult(const IndexedJob& job) {
  return job.updated && job.kind != JobKind::kOther &&
         (job.outcome == JobOutcome::kSuccess || job.outcome == JobOutcome::kFailed);
}

// The time a held final job is dropped by: a job without one (a file that does not parse, among
// others) goes first.
JobTime heldTime(const IndexedJob& job) { return job.updated.value_or(JobTime::min()); }

}  // namespace

// Only stores the limits. Jobs already held are measured against them at the next trimLocked,
// which runs when a job is added.
void JobIndex::SetLimits(IndexLimits limits) {
  std::unique_lock lock(mu_);
  limits_ = std::move(limits);
}

// Returns the pair's number, adding the pair at its first use, so the caller must hold the lock
// exclusively. The number is the position in pairs_, from which nothing is removed; cells, jobs
// and unheld_ all rely on that.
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

bool JobIndex::heldLocked(std::string_view key) const { return jobs_.find(key) != jobs_.end(); }

// `sign` is +1 or -1. Converted to an unsigned type, -1 wraps, and adding it takes one off: a
// count of 5 becomes 4. A removal must pass the same kind, outcome and Degraded state that were
// added, or the counts drift.
void JobIndex::tallyLocked(const IndexedJob& job, int sign) {
  std::size_t& count = counts_[static_cast<int>(job.kind)][static_cast<int>(job.outcome)];
  count += static_cast<std::size_t>(sign);
  if (!job.degraded.empty()) degraded_[static_cast<int>(job.kind)] += static_cast<std::size_t>(sign);
}

// A slot's job is the newest of the files when nothing later than it was ever dropped.
bool JobIndex::proofLocked(const std::optional<IndexedJob>& job) const {
  // The comparison is strict because a dropped job with exactly the bound's time could win the tie
  // by its key. While nothing was dropped even an empty slot is proven.
  return !droppedUpTo_ || (job && job->updated && *job->updated > *droppedUpTo_);
}

// Offers a new result to both slots of its cell. The slots hold copies, so they keep a result
// after trimLocked drops the job itself.
void JobIndex::cellAddedLocked(const IndexedJob& job) {
  if (!isResult(job)) return;
  Cell& cell = cells_[CellKey{job.pair, job.kind, job.port}];
  for (Slot* slot : {&cell.latest, &cell.success}) {
    if (slot == &cell.success && job.outcome != JobOutcome::kSuccess) continue;
    if (!slot->job || newer(job, *slot->job)) slot->job = job;
    if (!slot->known) {
      // Bumped even when the job does not take the slot, so that a RepairCells walk under way
      // discards what it read for this cell.
      ++cell.epoch;
      if (proofLocked(slot->job)) {
        slot->known = true;
        --unknownSlots_;
      }
    }
  }
}

// The newest held job of the cell (of its successes when `success`) takes the slot; the slot is
// known when that proves to be the newest of the files.
void JobIndex::settleSlotLocked(Slot& slot, const CellKey& cell, bool success) {
  // Scans all held jobs, which is affordable because it runs only when the slot's own job goes
  // away. That job must already be out of jobs_, or it would be chosen again.
  slot.job.reset();
  for (const IndexedJob& j : jobs_) {
    if (!isResult(j) || CellKey{j.pair, j.kind, j.port} != cell) continue;
    if (success && j.outcome != JobOutcome::kSuccess) continue;
    if (!slot.job || newer(j, *slot.job)) slot.job = j;
  }
  // The counter moves only when the state changes. If jobs up to 10:00 were dropped, a held result
  // of 12:00 makes the slot known; with none left it is unknown until RepairCells or a later
  // result settles it.
  const bool known = proofLocked(slot.job);
  if (slot.known && !known) ++unknownSlots_;
  if (!slot.known && known) --unknownSlots_;
  slot.known = known;
}

void JobIndex::cellRemovedLocked(const IndexedJob& job) {
  if (!isResult(job)) return;
  const CellKey key{job.pair, job.kind, job.port};
  auto it = cells_.find(key);
  if (it == cells_.end()) return;
  Cell& cell = it->second;
  // Taken before settleSlotLocked can change the flags.
  const bool wasKnown = cell.latest.known && cell.success.known;
  bool touched = false;
  for (Slot* slot : {&cell.latest, &cell.success}) {
    if (!slot->job || slot->job->key != job.key) continue;
    settleSlotLocked(*slot, key, slot == &cell.success);
    touched = true;
  }
  // In a cell that was already unknown any removal counts, since a walk under way may have read
  // the erased file and would bring its job back.
  if (touched || !wasKnown) ++cell.epoch;
  // An empty cell goes unless one of its results was dropped: DroppedResults finds that flag only
  // in the cell.
  if (cell.latest.known && cell.success.known && !cell.latest.job && !cell.success.job && !cell.dropped)
    cells_.erase(it);
}

void JobIndex::holdLocked(IndexedJob job) {
  // Jobs awaiting a result enter pending_ and jobs_ but not byTime_, which is why trimLocked
  // cannot drop them.
  if (AwaitsResult(job.state)) {
    pending_.insert(job.key);
  } else if (droppedUpTo_ && heldTime(job) <= *droppedUpTo_) {
    // Before what the index covers.
    if (isResult(job)) cells_[CellKey{job.pair, job.kind, job.port}].dropped = true;
    // A final job at or before the bound is left out even when there is room; otherwise a held
    // final job could be as old as a dropped one, and coversLocked and SelectCovered would answer
    // wrongly. With a bound of 10:00, a job of 09:30 only raises this tally.
    ++unheld_[{job.pair, job.kind}];
    return;
  }
  // Read before the job is moved into the set.
  const bool final = !AwaitsResult(job.state);
  auto [it, fresh] = jobs_.insert(std::move(job));
  (void)fresh;
  // The view points at the key inside the set's node, which stays in place until it is erased. The
  // byTime_ entry must therefore be erased before the node.
  if (final) byTime_.emplace(heldTime(*it), std::string_view(it->key));
  // This may drop the very job just inserted, for instance one already older than the window.
  trimLocked();
}

void JobIndex::trimLocked() {
  // Drops one held final job and returns the entry after it. It raises the bound, marks the cell
  // and counts the job as unheld, but leaves the cell's slots and the job counts alone because the
  // file is still stored.
  auto drop = [this](std::set<std::pair<JobTime, std::string_view>>::iterator it) {
    droppedUpTo_ = droppedUpTo_ ? std::max(*droppedUpTo_, it->first) : it->first;
    // Looked up first, because the key is read from the byTime_ entry that is erased below.
    const auto held = jobs_.find(it->second);
    if (isResult(*held)) cells_[CellKey{held->pair, held->kind, held->port}].dropped = true;
    ++unheld_[{held->pair, held->kind}];
    it = byTime_.erase(it);
    jobs_.erase(held);
    return it;
  };
  // Over the cap the oldest go first, jobs without a time before all others.
  while (byTime_.size() > limits_.maxJobs) drop(byTime_.begin());
  // Past the window only jobs with a time go: one without a time is no older than any window.
  if (!limits_.now) return;
  // byTime_ is in time order, so the loop below ends at the first job inside the window; one
  // exactly at `oldest` stays. It starts just past JobTime::min(), the time heldTime gives to jobs
  // without one.
  const JobTime oldest = limits_.now() - limits_.window;
  auto it = byTime_.lower_bound({JobTime::min() + std::chrono::microseconds(1), std::string_view()});
  while (it != byTime_.end() && it->first < oldest) it = drop(it);
}

// Treats every change as a removal of the old job followed by an addition of the new one; an erase
// is the removal alone. Both contents are decoded before the lock is taken, so readers do not wait
// for the parsing.
bool JobIndex::Apply(std::string_view key, std::optional<std::string_view> content,
                     std::optional<std::string_view> prior) {
  std::optional<DecodedJob> next;
  if (content) next = DecodeIndexedJob(key, *content);
  std::optional<DecodedJob> before;
  if (prior) before = DecodeIndexedJob(key, *prior);
  std::unique_lock lock(mu_);
  std::optional<IndexedJob> old;
  if (auto it = jobs_.find(key); it != jobs_.end()) {
    // Must come before jobs_.erase, since the entry's view points into the job.
    if (!AwaitsResult(it->state)) byTime_.erase({heldTime(*it), std::string_view(it->key)});
    old = *it;
    jobs_.erase(it);
  } else if (before) {
    // Reached only for a job that is not held. Its old kind, outcome and pair exist nowhere in
    // memory, so they come from the prior content, and its unheld tally goes down by one.
    before->job.pair = pairOfLocked(before->pair.source, before->pair.destination);
    if (auto u = unheld_.find({before->job.pair, before->job.kind}); u != unheld_.end() && u->second > 0) {
      if (--u->second == 0) unheld_.erase(u);
    }
    old = std::move(before->job);
  }
  // Removed whatever the new state is; holdLocked puts the key back if the job still awaits its
  // result.
  pending_.erase(std::string(key));
  if (old) {
    tallyLocked(*old, -1);
    cellRemovedLocked(*old);
  }
  if (!next) return true;
  next->job.pair = pairOfLocked(next->pair.source, next->pair.destination);
  // The cell sees the job before holdLocked does, since that call moves it and may drop it at
  // once. The cell thus gets the result anyway, and its proof is judged against the bound as it
  // was before this job could raise it.
  tallyLocked(next->job, +1);
  cellAddedLocked(next->job);
  holdLocked(std::move(next->job));
  return next->parsed;
}

void JobIndex::Build(const KVStore& store, const KVStore::ChangeHook& also) {
  {
    // The lock ends with this block, because Apply takes it again for each file. The pair table is
    // not cleared, so numbers handed out earlier keep their meaning.
    std::unique_lock lock(mu_);
    jobs_.clear();
    byTime_.clear();
    droppedUpTo_.reset();
    pending_.clear();
    cells_.clear();
    unknownSlots_ = 0;
    for (auto& row : counts_) std::fill(std::begin(row), std::end(row), 0);
    std::fill(std::begin(degraded_), std::end(degraded_), 0);
    unheld_.clear();
  }
  store.List([&](const std::string& key) {
    Result<std::string> content = store.Read(key);
    // A file that cannot be read is applied as empty content, so it still has an entry in the
    // index; `also` below gets only content that was read.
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
  // The first hook answers whether the store should supply the prior content: for a held job the
  // copy in jobs_ serves instead. Both hooks capture `this`, so the index must outlive their use
  // by the store.
  store.SetPriorHook(
      [this](std::string_view key) {
        std::shared_lock lock(mu_);
        return !heldLocked(key);
      },
      [this, also = std::move(also)](std::string_view key, std::optional<std::string_view> content,
                                     std::optional<std::string_view> prior) {
        Apply(key, content, prior);
        if (also) also(key, content);
      });
}

JobSelection JobIndex::Select(const JobFilter& filter, std::size_t offset, std::size_t limit) const {
  std::shared_lock lock(mu_);
  return selectLocked(filter, offset, limit);
}

std::optional<JobSelection> JobIndex::SelectCovered(const JobFilter& filter, std::size_t offset,
                                                    std::size_t limit) const {
  std::shared_lock lock(mu_);
  // Coverage and selection share one lock; calling Covers and then Select would let a trim slip in
  // between.
  if (coversLocked(filter.since)) return selectLocked(filter, offset, limit);
  // Every job left out is no newer than droppedUpTo_ (held final jobs are newer, see holdLocked),
  // so a slice of newer jobs is the one the files give, whatever was dropped.
  if (filter.since || filter.until) return std::nullopt;
  JobSelection out = selectLocked(filter, offset, limit);
  // A slice that is not full might have been filled up by dropped jobs, so the files must answer.
  if (out.jobs.size() < limit) return std::nullopt;
  // The last job is the oldest of the slice, so testing it covers the others. The bound is set
  // here, because coversLocked returns true without one.
  if (!out.jobs.empty() && (!out.jobs.back().updated || *out.jobs.back().updated <= *droppedUpTo_)) {
    return std::nullopt;
  }
  // With 150 held matches and 50 matching jobs tallied as unheld, the total is 200.
  for (const auto& [at, n] : unheld_) {
    if (takesKindAndPair(filter, at.second, pairs_[at.first])) out.total += n;
  }
  return out;
}

JobSelection JobIndex::selectLocked(const JobFilter& filter, std::size_t offset, std::size_t limit) const {
  // Pointers into jobs_, valid only under the caller's lock; just the jobs of the slice are
  // copied.
  std::vector<const IndexedJob*> taken;
  for (const IndexedJob& job : jobs_) {
    if (FilterTakes(filter, job, pairs_[job.pair])) taken.push_back(&job);
  }
  JobSelection out;
  out.total = taken.size();
  if (offset >= taken.size()) return out;
  // Limiting the count before adding keeps a huge `limit` from overflowing: offset 20 and limit 50
  // over 60 jobs give 60.
  const std::size_t end = offset + std::min(limit, taken.size() - offset);
  // Puts only the first `end` jobs in order, enough for the slice and cheaper than sorting all
  // matches.
  std::partial_sort(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(end), taken.end(), newerFirst);
  out.jobs.reserve(end - offset);
  for (std::size_t i = offset; i < end; ++i) out.jobs.push_back(*taken[i]);
  return out;
}

std::optional<JobTime> JobIndex::CompleteAfter() const {
  std::shared_lock lock(mu_);
  return droppedUpTo_;
}

bool JobIndex::coversLocked(std::optional<JobTime> since) const {
  // Strictly later, because a dropped job may have exactly the bound's time and `since` includes
  // its own time.
  return !droppedUpTo_ || (since && *since > *droppedUpTo_);
}

bool JobIndex::Covers(std::optional<JobTime> since) const {
  std::shared_lock lock(mu_);
  return coversLocked(since);
}

// `until` plays no part: it only narrows the range from above, while dropped jobs are missing from
// below.
bool JobIndex::Covers(const JobFilter& filter) const { return Covers(filter.since); }

std::vector<PairLatest> JobIndex::Latest() const {
  std::shared_lock lock(mu_);
  std::vector<PairLatest> out;
  out.reserve(cells_.size());
  for (const auto& [key, cell] : cells_) {
    if (!cell.latest.known || !cell.latest.job) continue;
    PairLatest l;
    l.pair = std::get<0>(key);
    l.kind = std::get<1>(key);
    l.port = std::get<2>(key);
    l.latest = *cell.latest.job;
    // An unknown success is left empty, so nullopt here can mean none or not yet known.
    if (cell.success.known) l.success = cell.success.job;
    out.push_back(std::move(l));
  }
  // The map orders cells by pair number, which is the order in which pairs first appeared, so the
  // texts are compared here.
  std::sort(out.begin(), out.end(), [&](const PairLatest& a, const PairLatest& b) {
    const JobPair& pa = pairs_[a.pair];
    const JobPair& pb = pairs_[b.pair];
    return std::tie(pa.source, pa.destination, a.kind, a.port) < std::tie(pb.source, pb.destination, b.kind, b.port);
  });
  return out;
}

bool JobIndex::DroppedResults(const JobFilter& filter) const {
  // The probe below has no time, and FilterTakes refuses such a job under any time bound, so the
  // bounds are cleared first.
  JobFilter untimed = filter;
  untimed.since.reset();
  untimed.until.reset();
  std::shared_lock lock(mu_);
  for (const auto& [key, cell] : cells_) {
    if (!cell.dropped) continue;
    IndexedJob probe;
    probe.kind = std::get<1>(key);
    if (FilterTakes(untimed, probe, pairs_[std::get<0>(key)])) return true;
  }
  return false;
}

bool JobIndex::NeedsRepair() const {
  std::shared_lock lock(mu_);
  return unknownSlots_ > 0;
}

// Works in three steps: note the unknown cells with their epochs, read the files without holding
// the lock, then fill the slots under the exclusive lock. Readers and writers can go on during the
// long walk, and the epochs show which cells they changed.
void JobIndex::RepairCells(const KVStore& store) {
  std::map<CellKey, std::uint64_t> epochs;  // the cells to repair, as they were when the walk began
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, cell] : cells_)
      if (!cell.latest.known || !cell.success.known) epochs.emplace(key, cell.epoch);
  }
  if (epochs.empty()) return;
  std::map<CellKey, std::pair<std::optional<IndexedJob>, std::optional<IndexedJob>>> found;
  store.List([&](const std::string& key) {
    Result<std::string> content = store.Read(key);
    if (!content.ok()) return true;
    DecodedJob d = DecodeIndexedJob(key, *content);
    if (!isResult(d.job)) return true;
    // PairOf takes the shared lock itself, one more reason why none may be held during the walk.
    const std::optional<std::uint32_t> number = PairOf(d.pair.source, d.pair.destination);
    if (!number) return true;
    d.job.pair = *number;
    CellKey cell{d.job.pair, d.job.kind, d.job.port};
    if (!epochs.contains(cell)) return true;
    auto& [latest, success] = found[cell];
    // Success is copied first, because the next line moves the job away.
    if (d.job.outcome == JobOutcome::kSuccess && (!success || newer(d.job, *success))) success = d.job;
    if (!latest || newer(d.job, *latest)) latest = std::move(d.job);
    return true;
  });
  std::unique_lock lock(mu_);
  for (const auto& [key, epoch] : epochs) {
    auto it = cells_.find(key);
    // The cell is gone or changed since the walk began, so what was read may be stale; it stays
    // unknown for a later call.
    if (it == cells_.end() || it->second.epoch != epoch) continue;
    Cell& cell = it->second;
    // Creates an empty entry when the walk found no result. The slots then become known all the
    // same, as having none beyond the job they may already hold.
    const auto& seen = found[key];
    for (auto [slot, best] : {std::pair{&cell.latest, &seen.first}, std::pair{&cell.success, &seen.second}}) {
      if (slot->known) continue;
      // The slot may already hold the newest job seen since it became unknown, and only a newer
      // one from the files replaces it.
      if (*best && (!slot->job || newer(**best, *slot->job))) slot->job = **best;
      slot->known = true;
      --unknownSlots_;
    }
    if (!cell.latest.job && !cell.success.job && !cell.dropped) cells_.erase(it);
  }
}

std::vector<std::vector<std::size_t>> JobIndex::Counts() const {
  // The rows and columns follow the order of the values in JobKind and JobOutcome, so adding a
  // value to either means resizing this table and the member arrays.
  std::vector<std::vector<std::size_t>> counts(4, std::vector<std::size_t>(4, 0));
  std::shared_lock lock(mu_);
  for (int k = 0; k < 4; ++k)
    for (int o = 0; o < 4; ++o) counts[k][o] = counts_[k][o];
  return counts;
}

std::vector<std::size_t> JobIndex::DegradedCounts() const {
  std::shared_lock lock(mu_);
  return {std::begin(degraded_), std::end(degraded_)};
}

std::vector<JobPair> JobIndex::Pairs() const {
  std::shared_lock lock(mu_);
  return pairs_;
}

// Builds the same joined key as pairOfLocked, so the two must change together. It adds nothing,
// which lets it run under the shared lock.
std::optional<std::uint32_t> JobIndex::PairOf(std::string_view source, std::string_view destination) const {
  std::string name;
  name.reserve(source.size() + destination.size() + 1);
  name.append(source).append(1, '\n').append(destination);
  std::shared_lock lock(mu_);
  auto it = pairNumbers_.find(name);
  if (it == pairNumbers_.end()) return std::nullopt;
  return it->second;
}

std::size_t JobIndex::Size() const {
  std::shared_lock lock(mu_);
  return jobs_.size();
}

}  // namespace pv::server
