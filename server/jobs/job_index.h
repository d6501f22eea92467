// The job index: what the result views and exports need of every stored job, kept in memory
// beside the job store so that no request reads every job file. The files stay the only record:
// the index is built from them at start and follows every write and erase of the store.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "server/jobs/job_record.h"
#include "server/jobs/job_store.h"
#include "server/jobs/speed_figures.h"

namespace pv::server {

enum class JobKind : std::uint8_t { kPing, kConnect, kSpeed, kOther };
enum class JobOutcome : std::uint8_t { kSuccess, kFailed, kNone, kOther };  // kNone: no result yet

// "ping", "connect", "speed", "other"; and "success", "failed", "none", "other".
std::string_view KindName(JobKind kind);
std::string_view OutcomeName(JobOutcome outcome);
// The kind of a `Type` text; kOther for anything but the three job types.
JobKind KindOf(std::string_view type);

// The milliseconds of an RTT text ("12.3456 ms"); nullopt for "N/A", empty or anything else.
std::optional<double> RttMilliseconds(std::string_view rtt);
// The bits per second of a speed text ("8.0 Mbps", "992 bps"); nullopt for "Unknown" and the rest.
std::optional<double> SpeedBitsPerSecond(std::string_view speed);
// The bytes of a size text as the records write it, with binary multiples under the letters
// "KB", "MB", ... ("1.5 KB" is 1536 bytes, "1023 B"); nullopt for "Unknown" and the rest.
std::optional<double> SizeBytes(std::string_view size);
// The microseconds of a Resolution text ("1 µs", "1 ms"); nullopt for "" and anything else.
std::optional<std::int32_t> ResolutionMicros(std::string_view resolution);
// The decimals of milliseconds that a clock step of `resolutionUs` allows: 3 at 1 µs, 1 at
// 100 µs, 0 at 1 ms and beyond; 6 when the step is not known (0 or less).
int MillisDecimals(std::int32_t resolutionUs);
// The port of a connect record's `Port` when it holds one (1 to 65535 in decimal); "" otherwise
// ("N/A", as records without the tested port write it).
std::string RecordedPort(std::string_view port);

// The agent ID at the front of a "%s (%s)" text ("3 (lab)" -> "3"); the whole text otherwise.
std::string_view LeadingID(std::string_view text);

// A source and destination exactly as the job records write them.
struct JobPair {
  std::string source;
  std::string destination;
};

// One job as the index holds it.
struct IndexedJob {
  std::string key;
  JobKind kind = JobKind::kOther;
  JobOutcome outcome = JobOutcome::kOther;
  JobState state = JobState::kOther;  // kOther too for a file that does not parse
  std::uint32_t pair = 0;            // into JobIndex::Pairs()
  std::optional<JobTime> updated;    // nullopt: missing, not a time, or the zero time
  double rttMs = -1;                 // < 0: none
  double bitsPerSecond = -1;         // < 0: none (speed jobs only)
  std::string port;                  // connect: RecordedPort of the record; "" for the others
  std::string reason;                // the record's Reason: why it failed
  std::string degraded;              // the record's Degraded: what crossed its schedule's thresholds
  // A probe series: its loss in percent and the spread of its probes in ms; < 0 without a series.
  float lossPercent = -1;
  float minMs = -1;
  float maxMs = -1;
  // The step of the agent's clock in µs (the record's Resolution); 0 when it did not say.
  std::int32_t resolutionUs = 0;
  bool scheduled = false;            // a run of a schedule (the record names one)
  CpuBound cpuBound = CpuBound::kNotMeasured;  // speed: the record's CPUBound
};

// Which jobs a listing takes. Empty texts and nullopt times take every job.
struct JobFilter {
  std::string type;         // a `Type` text
  std::string source;       // the whole `Source` text or its agent ID
  std::string destination;  // the whole `Destination` text or its agent ID
  std::optional<JobTime> since;  // updated at or after
  std::optional<JobTime> until;  // updated before
};

struct JobSelection {
  std::size_t total = 0;           // every job the filter takes
  std::vector<IndexedJob> jobs;    // the asked-for slice, newest first
};

// The latest results of one pair for one kind of job (and, for connect, one recorded port).
struct PairLatest {
  std::uint32_t pair = 0;
  JobKind kind = JobKind::kOther;
  std::string port;
  IndexedJob latest;                  // the newest job with a time and an outcome
  std::optional<IndexedJob> success;  // the newest successful one
};

// What a job file gives the index: the job (its `pair` not yet set), its Source and Destination,
// and whether the file parsed.
struct DecodedJob {
  IndexedJob job;
  JobPair pair;
  bool parsed = false;
};
DecodedJob DecodeIndexedJob(std::string_view key, std::string_view content);

// Whether `filter` takes a job of the pair `pair`.
bool FilterTakes(const JobFilter& filter, const IndexedJob& job, const JobPair& pair);

// How many final jobs the index holds: those whose time is within `window` of now, at most
// `maxJobs` of them, the oldest dropped first (final jobs without a time count as the oldest
// for the cap and are not dropped by the window). Jobs that await their result are always held;
// each cell's latest result and latest success are kept beside them.
inline constexpr std::size_t kDefaultIndexJobs = 200000;
struct IndexLimits {
  std::chrono::hours window{48};
  std::size_t maxJobs = kDefaultIndexJobs;
  std::function<JobTime()> now;  // the clock the window is judged by; without one, only maxJobs bounds
};

class JobIndex {
 public:
  // Set before Build or Attach.
  void SetLimits(IndexLimits limits);

  // Replaces the contents with every job the store lists, each read and decoded, and hands
  // each file read to `also` when set. Run it before the store is shared (a write during the
  // build could be overtaken by an older read).
  void Build(const KVStore& store, const KVStore::ChangeHook& also = {});

  // Follows one change of the store (see KVStore::ChangeHook): content to decode, or an erase.
  // `prior` is the content the change replaced, for a job the index no longer holds, so that
  // the job counts stay exact (without it such a change only adds). False when the content is
  // not valid JSON (the job is indexed without a state).
  bool Apply(std::string_view key, std::optional<std::string_view> content,
             std::optional<std::string_view> prior = std::nullopt);

  // Builds from `store`, then follows every later change it makes, asking the store for the
  // prior content of the jobs it does not hold. A job file that does not parse is logged ("json
  // is invalid" and its key) and indexed without a state, so that the job processor passes over
  // it. `also`, when set, is handed every file of the build and then every change after the
  // index has followed it (under the store's lock, as the index is).
  void Attach(KVStore& store, KVStore::ChangeHook also = {});

  // The keys of every job that awaits its result (AwaitsResult), in key order. Kept as jobs
  // change, so the job processor never walks the files.
  std::vector<std::string> Pending() const;

  // The held jobs `filter` takes, newest first (ties by key), `offset` of them skipped, at most
  // `limit`. Exact for a filter the index Covers.
  JobSelection Select(const JobFilter& filter, std::size_t offset, std::size_t limit) const;

  // The time after which every final job is held; nullopt while no job was ever dropped (then
  // every job is held). Final jobs without a time count as the oldest.
  std::optional<JobTime> CompleteAfter() const;
  // Whether Select answers `filter` as the files would: nothing was dropped, or its `since`
  // lies after CompleteAfter.
  bool Covers(const JobFilter& filter) const;
  bool Covers(std::optional<JobTime> since) const;
  // Select when the index Covers `filter`, judged under the same holding. Also, for a filter
  // without times, when every job of the asked slice is newer than all that was dropped: the
  // slice is then the files' own and the total adds the dropped jobs' tallies. nullopt otherwise.
  std::optional<JobSelection> SelectCovered(const JobFilter& filter, std::size_t offset, std::size_t limit) const;

  // Every pair, kind and port with a known latest result, ordered by source, destination, kind,
  // then port. A cell whose latest result was erased while no later one is held is left out
  // until RepairCells reads the files.
  std::vector<PairLatest> Latest() const;

  // Whether a result (a success or failure with a time) that `filter`'s type, source and
  // destination take was ever left out of the held jobs; its times are not looked at.
  bool DroppedResults(const JobFilter& filter) const;

  // Whether some cell's latest result or latest success is unknown, and RepairCells is due.
  bool NeedsRepair() const;
  // Walks and reads every job file to find the latest results of the cells whose own were
  // erased while nothing later was held. Cells changed during the walk wait for the next one.
  void RepairCells(const KVStore& store);

  // Job counts by kind and outcome, over every stored job: counts[kind][outcome].
  std::vector<std::vector<std::size_t>> Counts() const;

  // Counts of the stored jobs whose Degraded is not empty, by kind.
  std::vector<std::size_t> DegradedCounts() const;

  // The pair table (append-only, so numbers stay valid).
  std::vector<JobPair> Pairs() const;
  // The number of a pair in it; nullopt for a pair no job ever had.
  std::optional<std::uint32_t> PairOf(std::string_view source, std::string_view destination) const;

  // The jobs held now.
  std::size_t Size() const;

 private:
  using CellKey = std::tuple<std::uint32_t, JobKind, std::string>;
  struct Slot {
    std::optional<IndexedJob> job;  // unknown: the newest seen since it became unknown
    bool known = true;
  };
  struct Cell {
    Slot latest, success;
    std::uint64_t epoch = 0;  // counts the changes while a slot is unknown
    bool dropped = false;     // one of its results was left out of the held jobs
  };
  struct ByKey {
    using is_transparent = void;
    bool operator()(const IndexedJob& a, const IndexedJob& b) const { return a.key < b.key; }
    bool operator()(const IndexedJob& a, std::string_view b) const { return a.key < b; }
    bool operator()(std::string_view a, const IndexedJob& b) const { return a < b.key; }
  };

  std::uint32_t pairOfLocked(std::string_view source, std::string_view destination);
  bool heldLocked(std::string_view key) const;
  bool coversLocked(std::optional<JobTime> since) const;
  JobSelection selectLocked(const JobFilter& filter, std::size_t offset, std::size_t limit) const;
  void holdLocked(IndexedJob job);
  void trimLocked();
  void tallyLocked(const IndexedJob& job, int sign);
  void cellAddedLocked(const IndexedJob& job);
  void cellRemovedLocked(const IndexedJob& job);
  void settleSlotLocked(Slot& slot, const CellKey& cell, bool success);
  bool proofLocked(const std::optional<IndexedJob>& job) const;

  IndexLimits limits_;
  mutable std::shared_mutex mu_;
  std::set<IndexedJob, ByKey> jobs_;  // held: awaiting a result, or final within the window
  std::set<std::pair<JobTime, std::string_view>> byTime_;  // the held final jobs, keys into jobs_
  std::optional<JobTime> droppedUpTo_;  // the newest time of a final job not held
  std::vector<JobPair> pairs_;
  std::unordered_map<std::string, std::uint32_t> pairNumbers_;  // source "\n" destination
  std::set<std::string> pending_;  // keys of the jobs that await their result
  std::map<CellKey, Cell> cells_;
  std::size_t unknownSlots_ = 0;
  std::size_t counts_[4][4] = {};
  std::size_t degraded_[4] = {};
  // Stored final jobs that are not held, by pair and kind, so that a listing of the newest jobs
  // knows its total without reading the files.
  std::map<std::pair<std::uint32_t, JobKind>, std::size_t> unheld_;
};

}  // namespace pv::server
