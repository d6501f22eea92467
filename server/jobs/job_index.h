// The job index: what the result views and exports need of every stored job, kept in memory
// beside the job store so that no request reads every job file. The files stay the only record:
// the index is built from them at start and follows every write and erase of the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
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

class JobIndex {
 public:
  // Replaces the contents with every job the store lists, each read and decoded, and hands
  // each file read to `also` when set. Run it before the store is shared (a write during the
  // build could be overtaken by an older read).
  void Build(const KVStore& store, const KVStore::ChangeHook& also = {});

  // Follows one change of the store (see KVStore::ChangeHook): content to decode, or an erase.
  // False when the content is not valid JSON (the job is indexed without a state).
  bool Apply(std::string_view key, std::optional<std::string_view> content);

  // Builds from `store`, then follows every later change it makes. A job file that does not
  // parse is logged ("json is invalid" and its key) and indexed without a state, so that the
  // job processor passes over it. `also`, when set, is handed every file of the build and then
  // every change after the index has followed it (under the store's lock, as the index is).
  void Attach(KVStore& store, KVStore::ChangeHook also = {});

  // The keys of every job that awaits its result (AwaitsResult), in key order. Kept as jobs
  // change, so the job processor never walks the files.
  std::vector<std::string> Pending() const;

  // The jobs `filter` takes, newest first (ties by key), `offset` of them skipped, at most `limit`.
  JobSelection Select(const JobFilter& filter, std::size_t offset, std::size_t limit) const;

  // Every pair, kind and port with a result, ordered by source, destination, kind, then port.
  std::vector<PairLatest> Latest() const;

  // Job counts by kind and outcome: counts[kind][outcome].
  std::vector<std::vector<std::size_t>> Counts() const;

  // Counts of the jobs whose Degraded is not empty, by kind.
  std::vector<std::size_t> DegradedCounts() const;

  // The pair table (append-only, so numbers stay valid).
  std::vector<JobPair> Pairs() const;

  std::size_t Size() const;

  // The keys of the final jobs (awaiting nothing) with a time before their cut: `scheduledBefore`
  // for runs of a schedule, `oneOffBefore` for the others (nullopt: none of them), in key order.
  std::vector<std::string> FinalBefore(std::optional<JobTime> scheduledBefore, std::optional<JobTime> oneOffBefore) const;

 private:
  std::uint32_t pairOfLocked(std::string_view source, std::string_view destination);
  static bool takes(const JobFilter& f, const IndexedJob& j, const JobPair& p);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, IndexedJob> jobs_;
  std::vector<JobPair> pairs_;
  std::unordered_map<std::string, std::uint32_t> pairNumbers_;  // source "\n" destination
  std::set<std::string> pending_;  // keys of the jobs that await their result
};

}  // namespace pv::server
