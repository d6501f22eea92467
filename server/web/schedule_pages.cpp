// The schedules page and its actions.
#include "server/web/schedule_pages.h"

#include <algorithm>

#include "common/base/process_log.h"
#include "server/web/page_steps.h"
#include "server/web/result_pages.h"
#include "server/jobs/job_files.h"
#include "server/jobs/schedules.h"
#include "server/jobs/staleness.h"
#include "server/jobs/thresholds.h"
#include "server/web/result_texts.h"

namespace pv::server {
namespace {

struct ScheduleRow {
  std::string ID;
  std::string Type;
  std::string Source;
  std::string Destination;
  std::string Every;
  std::string LastRun;
  std::string NextRun;
  std::string Result;
  std::string ResultState;
  std::string State;
  std::string Reason;
  bool Paused = false;
  bool Stale = false;
  std::string StaleAge;  // how old the latest result is, when stale
  bool Failing = false;
  std::string FailingSince;  // RFC 3339: the first failed run after the last success
  bool FailingAtLeast = false;  // that run began at FailingSince or earlier
  std::string FailedRuns;    // "1 failed run", "4 failed runs"
  std::string FailReason;    // why the latest run failed
  std::string Series;        // "100 probes every 0.2 s"; empty for one probe
  std::string Thresholds;    // "RTT above 20 ms · loss above 2 %"; empty for none
  std::string Degraded;      // what the latest result crossed
};
constexpr auto jsonFields(const ScheduleRow*) {
  using S = ScheduleRow;
  using json::field;
  return std::make_tuple(field("ID", &S::ID), field("Type", &S::Type), field("Source", &S::Source),
                         field("Destination", &S::Destination), field("Every", &S::Every),
                         field("LastRun", &S::LastRun), field("NextRun", &S::NextRun), field("Result", &S::Result),
                         field("ResultState", &S::ResultState), field("State", &S::State),
                         field("Reason", &S::Reason), field("Paused", &S::Paused), field("Stale", &S::Stale),
                         field("StaleAge", &S::StaleAge), field("Failing", &S::Failing),
                         field("FailingSince", &S::FailingSince),
                         field("FailingAtLeast", &S::FailingAtLeast), field("FailedRuns", &S::FailedRuns),
                         field("FailReason", &S::FailReason), field("Series", &S::Series),
                         field("Thresholds", &S::Thresholds), field("Degraded", &S::Degraded));
}

struct SchedulesPagedata {
  pageInfo Pageinfo;
  std::vector<ScheduleRow> Rows;
};
constexpr auto jsonFields(const SchedulesPagedata*) {
  return std::make_tuple(json::field("Pageinfo", &SchedulesPagedata::Pageinfo),
                         json::field("Rows", &SchedulesPagedata::Rows));
}

std::string agentText(const std::vector<Agent>& agents, const std::string& id) {
  const Agent* a = FindAgent(agents, id);
  return a ? id + " (" + (a->Name.empty() ? a->FQDN : a->Name) + ")" : id + " (deleted)";
}

std::string everyText(std::int64_t minutes) {
  if (minutes % 60 == 0) return std::to_string(minutes / 60) + (minutes == 60 ? " hour" : " hours");
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

// The newest result of the schedule's own test, found by the agent IDs at the front of the job
// records' Source and Destination.
const PairLatest* lastResult(const Schedule& s, const std::string& host, const std::vector<PairLatest>& latest,
                             const std::vector<JobPair>& pairs) {
  const PairLatest* found = nullptr;
  for (const PairLatest& l : latest) {
    if (KindName(l.kind) != s.Type) continue;
    const JobPair& p = pairs[l.pair];
    if (LeadingID(p.source) != s.Source) continue;
    const bool same = s.Type == "speed" ? LeadingID(p.destination) == s.DestinationAgent : p.destination == host;
    if (same && (!found || *found->latest.updated < *l.latest.updated)) found = &l;
  }
  return found;
}

// A job time as its record writes it; empty for a time the system clock cannot hold (a file
// written by hand with a date centuries away).
std::string jobTimeText(JobTime t) {
  using namespace std::chrono;
  if (abs(t.time_since_epoch()) > duration_cast<microseconds>(hours(24 * 365 * 200))) return "";
  return FormatJobTime(time_point_cast<system_clock::duration>(t));
}

// What the jobs of a schedule's test say, newest first: when its latest result came, and the run
// of failures since its last success.
struct RunHistory {
  std::optional<JobTime> latest;
  std::size_t failed = 0;             // failed jobs since the last success
  std::optional<JobTime> failingSince;  // the oldest of them
  std::string failedKey;              // the newest of them
  bool atLeast = false;               // the run reaches back past what the index holds
};

RunHistory runHistory(const JobIndex& index, const Schedule& s, const std::string& host) {
  JobFilter filter;
  filter.type = s.Type;
  filter.source = s.Source;
  filter.destination = s.Type == "speed" ? s.DestinationAgent : host;
  // Most schedules show their answer in the newest few jobs; a long run of failures takes all.
  JobSelection sel = index.Select(filter, 0, 64);
  for (int pass = 0; pass < 2; ++pass) {
    RunHistory h;
    bool ended = false;  // a success ends the run of failures
    for (const IndexedJob& j : sel.jobs) {
      if (!j.updated || (j.outcome != JobOutcome::kSuccess && j.outcome != JobOutcome::kFailed)) continue;
      if (!h.latest) h.latest = j.updated;
      if (j.outcome == JobOutcome::kSuccess) {
        ended = true;
        break;
      }
      if (h.failedKey.empty()) h.failedKey = j.key;
      ++h.failed;
      h.failingSince = j.updated;
    }
    // Every held job failed: older files may hold more of the run than the index.
    if (!ended && sel.jobs.size() == sel.total) {
      // Only a dropped result of this test can hold more of the run.
      h.atLeast = h.failed > 0 && index.DroppedResults(filter);
    }
    if (ended || sel.jobs.size() == sel.total) return h;
    sel = index.Select(filter, 0, sel.total);
  }
  return {};
}

std::string seriesText(const Schedule& s) {
  if (s.Count.empty()) return "";
  return s.Count + (s.Count == "1" ? " probe" : " probes") + " every " + (s.Interval.empty() ? "1" : s.Interval) + " s";
}

std::string thresholdsText(const Schedule& s) {
  const Thresholds t = ThresholdsOf(s);
  std::string out;
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : " · ") + part; };
  if (t.maxRttMs) add("RTT above " + s.MaxRTT + " ms");
  if (t.maxLossPercent) add("loss above " + s.MaxLoss + " %");
  if (t.minBitsPerSecond) add("throughput below " + BitsPerSecondText(*t.minBitsPerSecond));
  return out;
}

}  // namespace

void SchedulesPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  const JobIndex& index = ctx.index;
  Session session = GetSession(ctx, r);
  Result<PageTemplates> set = LoadPageOrAbort(w, Page::Schedules);
  if (!set.ok()) return;
  SchedulesPagedata data;
  data.Pageinfo = InitialPageInfo(Page::Schedules);
  if (!RequireLoggedIn(w, session)) return;
  FillFromSession(data.Pageinfo, session);
  TakeFlash(session, data.Pageinfo);

  const std::vector<Agent> agents = ctx.config.Agents();
  const JobTime now = ToJobTime(ctx.Now());
  const std::vector<PairLatest> latest = index.Latest();
  const std::vector<JobPair> pairs = index.Pairs();
  for (const Schedule& s : ctx.schedules.Snapshot()) {
    ScheduleRow row;
    row.ID = s.ID;
    row.Type = s.Type;
    row.Source = agentText(agents, s.Source);
    std::string host = s.Destination;
    if (!s.DestinationAgent.empty()) {
      row.Destination = agentText(agents, s.DestinationAgent);
      if (const Agent* a = FindAgent(agents, s.DestinationAgent)) host = a->FQDN;
      if (s.Type != "speed") row.Destination += " · " + host;
    } else {
      row.Destination = s.Destination;
    }
    if (s.Type == "connect") row.Destination += ":" + s.Port;
    row.Every = everyText(s.EveryMinutes);
    row.LastRun = s.LastRun;
    row.NextRun = s.Paused ? "" : s.NextRun;
    row.Paused = s.Paused;
    row.State = s.Paused ? "paused" : "running";
    row.Reason = s.PauseReason;
    const PairLatest* l = lastResult(s, host, latest, pairs);
    row.ResultState = CellState(l);
    row.Result = "–";
    row.Series = seriesText(s);
    row.Thresholds = thresholdsText(s);
    if (l && (row.ResultState == "up" || row.ResultState == "degraded")) {
      const IndexedJob& j = l->latest;
      row.Result = l->kind == JobKind::kSpeed && j.bitsPerSecond >= 0 ? ThroughputText(j.bitsPerSecond)
                   : j.rttMs >= 0                                    ? RttText(l->kind, j.rttMs, j.resolutionUs)
                                                                     : "up";
      if (j.lossPercent >= 0) row.Result += " · " + Significant(j.lossPercent, 2, 1) + " % loss";
      row.Degraded = j.degraded;
    } else if (l) {
      row.Result = row.ResultState;
    }
    const RunHistory runs = runHistory(index, s, host);
    // A paused schedule is expected to bring nothing new: its state says so.
    if (!s.Paused && runs.latest && IsStale(*runs.latest, now, StaleAfter(s.EveryMinutes))) {
      row.Stale = true;
      row.StaleAge = AgeText(now - *runs.latest);
    }
    if (runs.failed > 0) {
      row.Failing = true;
      row.FailingSince = jobTimeText(*runs.failingSince);
      row.FailedRuns = std::to_string(runs.failed) + (runs.failed == 1 ? " failed run" : " failed runs");
      if (runs.atLeast) {
        row.FailingAtLeast = true;
        row.FailedRuns = std::to_string(runs.failed) + " or more failed runs";
      }
      row.FailReason = ReadJob(ctx.store, runs.failedKey).job.Reason;
      if (row.FailReason.empty()) row.FailReason = "no reason recorded";
    }
    data.Rows.push_back(std::move(row));
  }
  SaveSession(ctx, w, session);
  RenderPage(w, *set, data);
}

void ScheduleAction(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  const std::string id = r.vars["id"];
  const std::string action = r.vars["action"];
  const JobTime now = ToJobTime(ctx.Now());
  std::string message = "Failed: Invalid Schedule";
  Status saved = ctx.schedules.Update([&](ScheduleFile& f) {
    auto it = std::find_if(f.Schedules.begin(), f.Schedules.end(), [&](const Schedule& s) { return s.ID == id; });
    if (it == f.Schedules.end()) return false;
    if (action == "pause") {
      Pause(*it);
      message = "Schedule paused";
    } else if (action == "resume") {
      Resume(*it, now);
      message = "Schedule resumed";
    } else if (action == "delete") {
      f.Schedules.erase(it);
      message = "Schedule deleted";
    } else {
      return false;
    }
    return true;
  });
  if (!saved.ok()) message = "Failed: " + saved.message();
  Log("Schedule " + id + " " + action + ": " + message);
  if (saved.ok() && message.find("Failed") == std::string::npos) RecordChange(ctx, r, "schedule." + action, id);
  FlashAndRedirect(ctx, w, session, message, "/schedules");
}

}  // namespace pv::server
