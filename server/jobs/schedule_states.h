// The state of a schedule's path, told by its results: ok, degraded, down, or stale, and the
// rule that a state changes only once several results in a row agree, so that one lost probe
// does not page anyone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/jobs/job_record.h"

namespace pv::server {

enum class PathState : std::uint8_t {
  kOk,        // the latest results succeeded within every threshold
  kDegraded,  // they succeeded but crossed a threshold of the schedule (the record's Degraded)
  kDown,      // they failed
  kStale,     // no result came for two of the schedule's intervals
};

// "ok", "degraded", "down", "stale".
std::string_view PathStateName(PathState state);

// How many results in a row must agree before a state changes: the default, and the range a
// schedule may set.
inline constexpr std::int64_t kDefaultAlertAfter = 2;
inline constexpr std::int64_t kMinAlertAfter = 1;
inline constexpr std::int64_t kMaxAlertAfter = 100;

// One final result of a scheduled run, as the states need it.
struct RunResult {
  std::string key;      // the job's key in the store
  JobTime updated;      // when the result was stored (the record's Updated)
  PathState seen = PathState::kOk;  // ok, degraded or down; never stale
  std::string reason;   // down: the record's Reason; degraded: its Degraded; empty when ok
  std::string figures;  // the latest figures in words ("RTT 12.3 ms", "Speed 9.5 Mbps, RTT 1.2 ms")
};

// What a stored record says, or nullopt when it is no final result of a schedule's run: a
// record without a Schedule, one that still awaits its result, or one without a time. Failed
// is down (with "no reason recorded" when the record has none), a non-empty Degraded is
// degraded, anything else ok.
std::optional<RunResult> RunResultOf(std::string_view key, const JobInfo& job);

// The state of one schedule and the run of agreeing results behind it.
struct TrackedState {
  PathState state = PathState::kOk;  // a schedule starts ok: nothing is known against it
  std::optional<JobTime> since;      // when the state began; nullopt for the first ok
  PathState streakState = PathState::kOk;
  std::int64_t streak = 0;           // results in a row that saw streakState
  std::optional<RunResult> latest;   // the newest result applied
};

struct StateChange {
  PathState from = PathState::kOk;
  PathState to = PathState::kOk;
  JobTime at;
};

// Applies one result. A result older than the newest one applied, or the same job again, is
// history and changes nothing. The state moves to what the result saw once `needed` results in
// a row (at least 1) saw it; the move is returned.
std::optional<StateChange> ApplyResult(TrackedState& t, const RunResult& r, std::int64_t needed);

// Applies the clock: a schedule that is not stale turns stale at `now` when neither a result
// nor `watchedSince` (when the server began to watch it) is newer than `now - after`. The run
// of agreeing results starts again, so leaving stale takes `needed` fresh results.
std::optional<StateChange> ApplyClock(TrackedState& t, JobTime now, JobTime watchedSince,
                                      std::chrono::microseconds after);

}  // namespace pv::server
