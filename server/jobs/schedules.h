// Repeated jobs: schedules kept in "schedules.json" beside config.json and their rules (when a
// schedule is due, what a restart, a pause or a deleted agent does). The job timer runs the due
// ones through the same start as a one-off job (server/dispatch/schedule_runs.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/json/json.h"
#include "server/jobs/job_record.h"
#include "server/jobs/schedule_states.h"
#include "server/config/server_config.h"

namespace pv::server {

inline constexpr std::int64_t kMinRepeatMinutes = 1;
inline constexpr std::int64_t kMaxRepeatMinutes = 1440;

struct Schedule {
  std::string ID;                // "1", "2", ... never reused while the file lives
  std::string Type;              // "ping", "connect" or "speed"
  std::string Source;            // the ID of the agent that runs it (speed: the sending agent)
  std::string DestinationAgent;  // the ID of the destination agent; empty for a host
  std::string Destination;       // ping and connect: the host (the agent's FQDN when one is named)
  std::string Port;              // connect
  std::string Duration;          // speed: whole seconds
  std::int64_t EveryMinutes = 0;
  bool Paused = false;
  std::string PauseReason;  // why it paused itself; empty when paused by a user or running
  std::string LastRun;      // RFC 3339; empty before the first run
  std::string NextRun;      // RFC 3339
  // Thresholds (server/jobs/thresholds.h), decimal texts, empty for none: the highest RTT in
  // ms, the highest loss in percent, the lowest throughput in bits per second.
  std::string MaxRTT;
  std::string MaxLoss;
  std::string MinSpeed;
  // Ping and connect: a probe series of Count probes, Interval seconds apart; empty for one probe.
  std::string Count;
  std::string Interval;
  // How many results in a row must agree before the path's state changes (kMinAlertAfter to
  // kMaxAlertAfter); files written without it read the default.
  std::int64_t AlertAfter = kDefaultAlertAfter;
  std::string Streams;      // speed: parallel streams (1 to 16); empty: not asked
};
constexpr auto jsonFields(const Schedule*) {
  using S = Schedule;
  using json::field;
  return std::make_tuple(field("ID", &S::ID), field("Type", &S::Type), field("Source", &S::Source),
                         field("DestinationAgent", &S::DestinationAgent), field("Destination", &S::Destination),
                         field("Port", &S::Port), field("Duration", &S::Duration),
                         field("EveryMinutes", &S::EveryMinutes), field("Paused", &S::Paused),
                         field("PauseReason", &S::PauseReason), field("LastRun", &S::LastRun),
                         field("NextRun", &S::NextRun), field("MaxRTT", &S::MaxRTT), field("MaxLoss", &S::MaxLoss),
                         field("MinSpeed", &S::MinSpeed), field("Count", &S::Count),
                         field("Interval", &S::Interval),
                         field("AlertAfter", &S::AlertAfter), field("Streams", &S::Streams));
}

struct ScheduleFile {
  std::int64_t LastID = 0;
  std::vector<Schedule> Schedules;
};
constexpr auto jsonFields(const ScheduleFile*) {
  return std::make_tuple(json::field("LastID", &ScheduleFile::LastID),
                         json::field("Schedules", &ScheduleFile::Schedules));
}

// --- Rules (pure) -------------------------------------------------------------------------------

// The first run time after `now` on the schedule's rhythm: `next` itself when it is later,
// else next + k * every for the smallest k that passes `now`. Missed runs (the server was
// stopped) are not made up: a schedule due long ago runs once, then keeps its rhythm.
JobTime NextRunAfter(JobTime next, std::int64_t everyMinutes, JobTime now);

// One tick's decision for one schedule.
struct Decision {
  bool run = false;            // start its test now
  std::optional<Agent> source;       // the agents to use, copied from the registry
  std::optional<Agent> destination;  // (speed, or a destination agent)
};

// Decides and updates `s` at `now` against the registered `agents`: a paused schedule or one
// not due yet is left alone; a due one whose agent has been deleted pauses itself with the
// reason "Paused: agent N has been deleted"; any other due one runs: LastRun now, NextRun by
// NextRunAfter.
Decision Decide(Schedule& s, const std::vector<Agent>& agents, JobTime now);

// The message for a repeat outside the range, and the check itself: the minutes of a decimal
// integer from kMinRepeatMinutes to kMaxRepeatMinutes, nullopt for anything else.
inline constexpr const char* kRepeatRangeMessage = "Repeat every must be from 1 to 1440 minutes";
std::optional<std::int64_t> ParseRepeatMinutes(const std::string& text);

// The message for an "alert after" outside the range, and the check itself: kDefaultAlertAfter
// for an empty text, the count of a decimal integer from kMinAlertAfter to kMaxAlertAfter,
// nullopt for anything else.
inline constexpr const char* kAlertAfterRangeMessage = "Alert after must be from 1 to 100 results in a row";
std::optional<std::int64_t> AlertAfterOf(const std::string& text);

// A new schedule from the new-job form's fields, due at once. Errors (kInvalid): "Repeat every
// must be from 1 to 1440 minutes"; an unknown type.
Result<Schedule> MakeSchedule(const std::string& type, const std::string& source, const std::string& destinationAgent,
                              const std::string& destination, const std::string& port, const std::string& duration,
                              const std::string& everyMinutes, JobTime now);

// Resume: running again and due at once; Pause: stopped by a user (no reason).
void Resume(Schedule& s, JobTime now);
void Pause(Schedule& s);

// --- The live schedules and their file ----------------------------------------------------------

// The live list of schedules and its file, behind one lock. Thread-safe.
class ScheduleStore {
 public:
  // Reads `file` ("schedules.json" beside config.json) into the live list, as config.json is
  // read: a missing file is an empty list; one that is not valid JSON is logged ("schedules.json
  // is invalid"), read as empty and kept aside as schedules.json.invalid (or a numbered name) at
  // the first save; one that exists but cannot be read is an error, and start-up stops.
  // Start-up only. A store never loaded keeps its list in memory and saves nothing.
  Status Load(const std::filesystem::path& file);

  // A copy of the live list.
  std::vector<Schedule> Snapshot() const;

  // Changes the live list under its lock and, when `change` returns true, saves it (atomically,
  // mode 0600). A failed save is logged and returned ("Unable to save schedules.json:" and the
  // reason); the change is then undone in memory, unless `keepOnFailure` (the timer's own
  // bookkeeping, which must not run a schedule again at every tick). `change` must not block.
  Status Update(const std::function<bool(ScheduleFile&)>& change, bool keepOnFailure = false);

  // Adds `s` with the next free ID; returns the ID, or the failed save's error.
  Result<std::string> Add(Schedule s);

 private:
  Status saveLocked();

  mutable std::mutex mu_;
  ScheduleFile file_;             // guarded by mu_
  std::filesystem::path path_;    // set at start
  bool keepAside_ = false;        // the file on disk was invalid: keep it before the first save
};

}  // namespace pv::server
