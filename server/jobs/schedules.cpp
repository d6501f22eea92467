// Repeated jobs: their rules and their file.
#include "server/jobs/schedules.h"

#include "common/base/process_log.h"
#include "common/base/text.h"
#include "common/platform/config_file.h"

namespace pv::server {
namespace {

// Works out when repeated jobs run and keeps their list in memory and in a JSON file. The free
// functions build or change a single Schedule from what they are given, while ScheduleStore holds
// the list behind one mutex. Load sets the path and notes whether the file on disk must be kept
// aside; Update applies a change under the lock and saves through saveLocked, and Add goes through
// Update.
std::string timeText(JobTime t) {
  return FormatJobTime(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(t.time_since_epoch())));
}

}  // namespace

// The caller holds mu_, as this reads file_ and may clear keepAside_.
Status ScheduleStore::saveLocked() {
  if (path_.empty()) return {};
  if (keepAside_) {
    std::error_code ec;
    if (std::filesystem::exists(path_, ec)) {
      // This comes before the write, which would otherwise replace the invalid file. On failure
      // nothing is written and keepAside_ stays set, so the next save tries again.
      Result<std::filesystem::path> aside = KeepAside(path_);
      if (!aside.ok()) {
        Log("Unable to save schedules.json:" + aside.message());
        return Error{"Unable to save schedules.json:" + aside.message()};
      }
      Log("Kept the invalid schedules.json as " + aside->string());
    }
    keepAside_ = false;
  }
  if (Status s = WriteFileAtomic(path_, json::EncodeIndented(file_), 0600); !s.ok()) {
    Log("Unable to save schedules.json:" + s.message());
    return Error{"Unable to save schedules.json:" + s.message()};
  }
  return {};
}

JobTime NextRunAfter(JobTime next, std::int64_t everyMinutes, JobTime now) {
  if (next > now) return next;
  const auto every = std::chrono::minutes(std::max<std::int64_t>(everyMinutes, 1));
  // Whole intervals passed, plus one: with next 10:00, every 5 and now 10:12, 12 / 5 gives 2, so
  // missed is 3 and the result 10:15. When next equals now, the result is one interval later.
  const auto missed = (now - next) / every + 1;
  return next + missed * every;
}

Decision Decide(Schedule& s, const std::vector<Agent>& agents, JobTime now) {
  Decision d;
  if (s.Paused) return d;
  const std::optional<JobTime> next = ParseJobTime(s.NextRun);
  // A NextRun that does not parse counts as due.
  if (next && *next > now) return d;
  const Agent* source = FindAgent(agents, s.Source);
  const Agent* destination = s.DestinationAgent.empty() ? nullptr : FindAgent(agents, s.DestinationAgent);
  const std::string* gone = !source ? &s.Source : (!s.DestinationAgent.empty() && !destination) ? &s.DestinationAgent
                                                                                                 : nullptr;
  // LastRun and NextRun stay as they were, since no test starts.
  if (gone) {
    s.Paused = true;
    s.PauseReason = "Paused: agent " + *gone + " has been deleted";
    return d;
  }
  d.run = true;
  d.source = *source;
  if (destination) d.destination = *destination;
  s.LastRun = timeText(now);
  // Without a readable NextRun the rhythm starts from now, so the next run is one interval away.
  s.NextRun = timeText(NextRunAfter(next.value_or(now), s.EveryMinutes, now));
  return d;
}

std::optional<std::int64_t> ParseRepeatMinutes(const std::string& text) {
  const std::optional<std::int64_t> every = ParseDecimalInt(text);
  if (!every || *every < kMinRepeatMinutes || *every > kMaxRepeatMinutes) return std::nullopt;
  return every;
}

std::optional<std::int64_t> AlertAfterOf(const std::string& text) {
  if (text.empty()) return kDefaultAlertAfter;
  const std::optional<std::int64_t> n = ParseDecimalInt(text);
  if (!n || *n < kMinAlertAfter || *n > kMaxAlertAfter) return std::nullopt;
  return n;
}

Result<Schedule> MakeSchedule(const std::string& type, const std::string& source, const std::string& destinationAgent,
                              const std::string& destination, const std::string& port, const std::string& duration,
                              const std::string& everyMinutes, JobTime now) {
  const std::optional<std::int64_t> every = ParseRepeatMinutes(everyMinutes);
  if (!every) return Error{kRepeatRangeMessage, ErrorKind::kInvalid};
  if (type != "ping" && type != "connect" && type != "speed") return Error{"Unknown test type", ErrorKind::kInvalid};
  Schedule s;
  s.Type = type;
  s.Source = source;
  s.DestinationAgent = destinationAgent;
  s.Destination = destination;
  s.Port = type == "connect" ? port : "";
  s.Duration = type == "speed" ? duration : "";
  s.EveryMinutes = *every;
  // Decide holds back only a NextRun later than its own `now`, so this one is due at the next
  // check.
  s.NextRun = timeText(now);
  return s;
}

void Resume(Schedule& s, JobTime now) {
  s.Paused = false;
  s.PauseReason.clear();
  // The old rhythm is dropped: later runs are counted from the moment of resuming.
  s.NextRun = timeText(now);
}

void Pause(Schedule& s) {
  s.Paused = true;
  s.PauseReason.clear();
}

Status ScheduleStore::Load(const std::filesystem::path& file) {
  ScheduleFile loaded;
  bool keepAside = false;
  Result<std::string> text = ReadWholeFile(file);
  if (!text.ok()) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(file, ec);
    // An error from the check itself also stops the load, because only a file known to be absent
    // may be read as an empty list.
    if (exists || ec) return Error{"Unable to read schedules.json:" + text.message()};
  } else {
    json::LenientReport report = json::DecodeLenient(*text, loaded);
    if (report.syntaxError) {
      Log("schedules.json is invalid");
      // Drops anything decoded before the syntax error, so the list starts empty.
      loaded = ScheduleFile{};
      keepAside = true;
    } else if (!report.ok) {
      Log("schedules.json is invalid: " + report.error);
      // Here the JSON parses but does not fully fit, so what was decoded stays in use and the file
      // is still kept aside before the first save.
      keepAside = true;
    }
  }
  std::lock_guard lock(mu_);
  file_ = std::move(loaded);
  path_ = file;
  keepAside_ = keepAside;
  return {};
}

std::vector<Schedule> ScheduleStore::Snapshot() const {
  std::lock_guard lock(mu_);
  return file_.Schedules;
}

// `change` runs with mu_ held, so it must not call back into the store. Returning false skips both
// the save and the undo, so any edit it made by then stays in memory.
Status ScheduleStore::Update(const std::function<bool(ScheduleFile&)>& change, bool keepOnFailure) {
  std::lock_guard lock(mu_);
  ScheduleFile before = file_;
  if (!change(file_)) return {};
  Status saved = saveLocked();
  if (!saved.ok() && !keepOnFailure) file_ = std::move(before);
  return saved;
}

Result<std::string> ScheduleStore::Add(Schedule s) {
  std::string id;
  Status saved = Update([&](ScheduleFile& f) {
    // IDs only grow, so a deleted schedule's ID never names a new one.
    for (const Schedule& other : f.Schedules) {
      // Raises LastID to the highest ID in the list: with LastID 3 and a schedule "5", the new one
      // gets "6". IDs that are not decimal integers are passed over.
      if (std::optional<std::int64_t> n = ParseDecimalInt(other.ID); n && *n > f.LastID) f.LastID = *n;
    }
    id = std::to_string(++f.LastID);
    s.ID = id;
    f.Schedules.push_back(std::move(s));
    return true;
  });
  // Update has by now restored the whole file, LastID included, so the failed ID is free for the
  // next Add.
  if (!saved.ok()) return saved.error();
  return id;
}

}  // namespace pv::server
