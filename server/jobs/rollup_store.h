// The roll-up tiers: per test type, source, destination and port (a series), the results of
// every minute, hour and day, kept in append-only files of our own below one folder.
//
// Layout (all integers LEB128 varints, floats 4-byte IEEE little-endian):
//   series             one record per series: id, kind, first result time, source, destination, port
//   <id>/m-YYYY-MM-DD  the 1-minute tier of one UTC day: one record per result
//                      ('r', minute of the day, flags, value, loss in hundredths of a percent)
//   <id>/h-YYYY        the 1-hour tier of one UTC year: summaries ('f' the fold of a closed hour,
//                      'd' a result that arrived after its hour was folded), each with its hour
//   <id>/d             the 1-day tier: the same with days
// Every record is framed as its length, its bytes and their CRC-32, and written with one
// append. Opening checks every record: a file whose tail does not check (a write cut short by a
// kill or a full disk) is cut back to its last whole record. The file `opened` notes when the
// last opening had checked everything, so a later one reads only the minute files written since
// (and those it needs). The hours and days not yet folded live in memory and are rebuilt at
// opening from the 1-minute tier.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/result.h"
#include "server/jobs/job_index.h"
#include "server/jobs/job_record.h"
#include "server/jobs/rollup_summary.h"

namespace pv::server {

enum class RollupTier : std::uint8_t { kMinute, kHour, kDay };

// The length of one period of a tier.
std::chrono::seconds TierPeriod(RollupTier tier);
// "1-minute", "1-hour", "1-day".
std::string_view TierName(RollupTier tier);

// What one series is of, as the job records write it.
struct RollupSeries {
  JobKind kind = JobKind::kOther;
  std::string source;
  std::string destination;
  std::string port;  // connect: the recorded port; "" otherwise
};

struct RollupSeriesInfo {
  std::uint32_t id = 0;
  RollupSeries series;
  JobTime first;  // the time of its first result
};

// The summary of one period of a tier.
struct RollupPoint {
  JobTime start;
  RollupSummary summary;
};

// How much of each tier a retention pass keeps; zero keeps it for ever.
struct TierRetention {
  std::chrono::hours minute{24 * 90};
  std::chrono::hours hour{24 * 730};
  std::chrono::hours day{0};
};

// What opening found.
struct RollupOpening {
  std::size_t series = 0;
  std::size_t files = 0;
  std::size_t records = 0;
  std::size_t skippedFiles = 0;  // minute files not read: unchanged since the last opening checked them
  std::size_t cutFiles = 0;  // files cut back to their last whole record
  std::uint64_t cutBytes = 0;
};

class RollupStore {
 public:
  RollupStore();
  ~RollupStore();
  RollupStore(const RollupStore&) = delete;
  RollupStore& operator=(const RollupStore&) = delete;

  // Opens the store in `folder` (made when missing): reads the series, checks every file and cuts
  // a torn tail back (logged), finds what each series has folded and rebuilds the periods not
  // yet folded. Errors: a folder or file that cannot be made or read.
  Result<RollupOpening> Open(const std::filesystem::path& folder);
  bool IsOpen() const;

  // Adds one result of `series` at time `at`: appended to the 1-minute tier at once, added to its
  // open hour and day (or appended to the hour and day tiers when those are already folded),
  // then folds this series' hours and days that ended before `now`. Thread-safe. Errors: the
  // store is not open, or a file could not be written (what was cut short is taken back).
  Status Add(const RollupSeries& series, JobTime at, const RollupSample& sample, JobTime now);

  // Folds every series' open hours and days that ended before `now` into their tiers.
  Status Fold(JobTime now);

  // Removes the files of each tier that lie wholly before its retention (minute files by day,
  // hour files by year); the day tier is kept unless `keep.day` is set. Returns the files removed.
  std::size_t Expire(JobTime now, const TierRetention& keep);

  // Every series, by id.
  std::vector<RollupSeriesInfo> Series() const;

  // The periods of `tier` of series `id` that start in [from, to), oldest first, each merged
  // from every record of the period (and the open period in memory). Thread-safe.
  std::vector<RollupPoint> Read(std::uint32_t id, RollupTier tier, JobTime from, JobTime to) const;

  // Bytes on disk of each tier (minute, hour, day) and of the series table.
  std::vector<std::uint64_t> DiskBytes() const;

 private:
  struct State;
  State* stateLocked(const RollupSeries& series, JobTime at, Status& failed);
  Status foldLocked(State& st, JobTime now);
  Status appendLocked(State& st, const std::filesystem::path& file, std::string_view payload, bool keepOpen);
  void closeAllLocked();

  mutable std::shared_mutex mu_;
  std::filesystem::path folder_;
  bool open_ = false;
  std::uint32_t nextID_ = 1;
  std::map<std::uint32_t, State*> byID_;
  std::unordered_map<std::string, State*> byName_;
  std::vector<std::unique_ptr<State>> states_;
  int seriesFd_ = -1;
  std::size_t openFiles_ = 0;
};

// The framing of every record: its length (varint), its bytes and their CRC-32 (4 bytes, little
// endian). ReadFrame takes one from the front of `in`; false when it is cut short or does not check.
void AppendFrame(std::string& out, std::string_view payload);
bool ReadFrame(std::string_view& in, std::string_view& payload);

}  // namespace pv::server
