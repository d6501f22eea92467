// Repeated jobs: their rules, their file and the timer's run.
#include "server/schedules.h"

#include <mutex>

#include "common/base/process_log.h"
#include "common/base/text.h"
#include "common/platform/config_file.h"
#include "server/job_dispatch.h"
#include "server/speed_tests.h"

namespace pv::server {
namespace {

// Keeps the repeated jobs in memory together with their file, and picks the ones to start at each
// timer run. One mutex guards the list; AddSchedule and RunDueSchedules change it through
// UpdateSchedules, which saves under the same lock when the change returns true. Decide moves or
// pauses a schedule, and the due tests start after the lock is released. LoadSchedules has to come
// first: until it has set the path, changes stay in memory only.
std::mutex gMu;
ScheduleFile gFile;             // guarded by gMu
std::filesystem::path gPath;    // set at start
bool gKeepAside = false;        // the file on disk was invalid: keep it before the first save

std::string timeText(JobTime t) {
  return FormatJobTime(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(t.time_since_epoch())));
}

const Agent* findAgent(const std::vector<Agent>& agents, const std::string& id) {
  for (const Agent& a : agents) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

void saveLocked() {
  if (gPath.empty()) return;
  if (gKeepAside) {
    std::error_code ec;
    if (std::filesystem::exists(gPath, ec)) {
      Result<std::filesystem::path> aside = KeepAside(gPath);
      if (!aside.ok()) {
        Log("Unable to save schedules.json:" + aside.message());
        // The flag stays set, so the invalid file is not overwritten and the next save tries again
        // to keep it.
        return;
      }
      Log("Kept the invalid schedules.json as " + aside->string());
    }
    gKeepAside = false;
  }
  if (Status s = WriteFileAtomic(gPath, json::EncodeIndented(gFile), 0600); !s.ok()) {
    Log("Unable to save schedules.json:" + s.message());
  }
}

}  // namespace

JobTime NextRunAfter(JobTime next, std::int64_t everyMinutes, JobTime now) {
  if (next > now) return next;
  // At least one minute, because a zero interval from the file would make the next line divide by
  // zero.
  const auto every = std::chrono::minutes(std::max<std::int64_t>(everyMinutes, 1));
  // Whole periods gone by plus one keeps the old rhythm and lands after `now`: next 10:00, every
  // 15, now 10:40 gives 40 / 15 + 1 = 3, so 10:45. At exactly 10:30 it is also 3.
  const auto missed = (now - next) / every + 1;
  return next + missed * every;
}

Decision Decide(Schedule& s, const std::vector<Agent>& agents, JobTime now) {
  Decision d;
  if (s.Paused) return d;
  const std::optional<JobTime> next = ParseJobTime(s.NextRun);
  // A NextRun that does not parse counts as due now, and the following run is then counted from
  // `now`.
  if (next && *next > now) return d;
  const Agent* source = findAgent(agents, s.Source);
  const Agent* destination = s.DestinationAgent.empty() ? nullptr : findAgent(agents, s.DestinationAgent);
  const std::string* gone = !source ? &s.Source : (!s.DestinationAgent.empty() && !destination) ? &s.DestinationAgent
                                                                                                 : nullptr;
  if (gone) {
    s.Paused = true;
    s.PauseReason = "Paused: agent " + *gone + " has been deleted";
    return d;
  }
  d.run = true;
  d.source = *source;
  if (destination) d.destination = *destination;
  // Both times move before the test starts, so a test that fails to start waits for its next turn
  // instead of being retried at each timer run.
  s.LastRun = timeText(now);
  s.NextRun = timeText(NextRunAfter(next.value_or(now), s.EveryMinutes, now));
  return d;
}

Result<Schedule> MakeSchedule(const std::string& type, const std::string& source, const std::string& destinationAgent,
                              const std::string& destination, const std::string& port, const std::string& duration,
                              const std::string& everyMinutes, JobTime now) {
  const std::optional<std::int64_t> every = ParseDecimalInt(everyMinutes);
  if (!every || *every < kMinRepeatMinutes || *every > kMaxRepeatMinutes)
    return Error{"Repeat every must be from 1 to 1440 minutes", ErrorKind::kInvalid};
  if (type != "ping" && type != "connect" && type != "speed") return Error{"Unknown test type", ErrorKind::kInvalid};
  Schedule s;
  s.Type = type;
  s.Source = source;
  s.DestinationAgent = destinationAgent;
  s.Destination = destination;
  s.Port = type == "connect" ? port : "";
  s.Duration = type == "speed" ? duration : "";
  s.EveryMinutes = *every;
  s.NextRun = timeText(now);
  return s;
}

void Resume(Schedule& s, JobTime now) {
  s.Paused = false;
  s.PauseReason.clear();
  // Replaces the old time, so the schedule is due at the next timer run. If its agent is still
  // gone, Decide pauses it again.
  s.NextRun = timeText(now);
}

void Pause(Schedule& s) {
  s.Paused = true;
  s.PauseReason.clear();
}

Status LoadSchedules(const std::filesystem::path& file) {
  ScheduleFile loaded;
  bool keepAside = false;
  Result<std::string> text = ReadWholeFile(file);
  if (!text.ok()) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(file, ec);
    // A missing file is a normal start with an empty list. If the file exists or its presence
    // cannot be determined, loading fails before the live list and path are touched.
    if (exists || ec) return Error{"Unable to read schedules.json:" + text.message()};
  } else {
    json::LenientReport report = json::DecodeLenient(*text, loaded);
    if (report.syntaxError) {
      Log("schedules.json is invalid");
      loaded = ScheduleFile{};
      keepAside = true;
    } else if (!report.ok) {
      Log("schedules.json is invalid: " + report.error);
      keepAside = true;
    }
  }
  std::lock_guard lock(gMu);
  gFile = std::move(loaded);
  gPath = file;
  gKeepAside = keepAside;
  return {};
}

std::vector<Schedule> SchedulesSnapshot() {
  std::lock_guard lock(gMu);
  return gFile.Schedules;
}

void UpdateSchedules(const std::function<bool(ScheduleFile&)>& change) {
  std::lock_guard lock(gMu);
  // `change` runs with gMu held, so it must not call functions here that take it. Returning false
  // skips the save but does not undo changes already made in memory.
  if (change(gFile)) saveLocked();
}

std::string AddSchedule(Schedule s) {
  std::string id;
  UpdateSchedules([&](ScheduleFile& f) {
    // IDs only grow, so a deleted schedule's ID never names a new one.
    for (const Schedule& other : f.Schedules) {
      // Catches up a LastID that lags behind the entries: with LastID 3 and an ID "5" it becomes
      // 5, and the new schedule gets "6".
      if (std::optional<std::int64_t> n = ParseDecimalInt(other.ID); n && *n > f.LastID) f.LastID = *n;
    }
    id = std::to_string(++f.LastID);
    s.ID = id;
    f.Schedules.push_back(std::move(s));
    return true;
  });
  return id;
}

void RunDueSchedules(JobTime now, const StartTest& start) {
  const std::vector<Agent> agents =
      ReadConfig([](const Configuration& c) { return c.Agents.value_or(std::vector<Agent>{}); });
  std::vector<std::pair<Schedule, Decision>> due;
  UpdateSchedules([&](ScheduleFile& f) {
    bool changed = false;
    for (Schedule& s : f.Schedules) {
      const Schedule before = s;
      Decision d = Decide(s, agents, now);
      if (s.Paused && !before.Paused) Log("Schedule " + s.ID + ": " + s.PauseReason);
      changed = changed || d.run || s.Paused != before.Paused;
      // Copied after Decide, so it carries the new times and stays valid once the list is
      // unlocked.
      if (d.run) due.emplace_back(s, std::move(d));
    }
    return changed;
  });
  // Runs without gMu, so `start` may itself read or change schedules.
  for (const auto& [s, d] : due) start(s, d);
}

void StartScheduledTest(const Schedule& s, const Decision& d) {
  if (!d.source) return;
  if (s.Type == "speed") {
    if (!d.destination) return;
    SpeedTestStruct test;
    test.SourceAgent = *d.source;
    test.FetchingAgent = *d.destination;
    test.State = "pending";
    test.Duration = s.Duration;
    StartTestSpeed(AddSpeedTest(std::move(test)));
    return;
  }
  // A destination agent is tested at its address as it is registered now.
  const std::string host = d.destination ? d.destination->FQDN : s.Destination;
  if (s.Type == "connect")
    StartTestConnect(*d.source, host, s.Port);
  else
    StartTestPing(*d.source, host);
}

}  // namespace pv::server
