// The states of schedules' paths and the rule that moves them.
#include "server/jobs/schedule_states.h"

#include <algorithm>

namespace pv::server {

// Turns a stored job record into a result and decides when a tracked state moves. RunResultOf
// filters and classifies the record, ApplyResult counts the result into the streak of a
// TrackedState, and ApplyClock turns the same TrackedState stale once results stop. Both return a
// StateChange only when the state has moved.
std::string_view PathStateName(PathState state) {
  switch (state) {
    case PathState::kOk: return "ok";
    case PathState::kDegraded: return "degraded";
    case PathState::kDown: return "down";
    case PathState::kStale: return "stale";
  }
  return "ok";
}

namespace {

std::string figuresOf(const JobInfo& job) {
  auto known = [](const std::string& v) { return !v.empty() && v != "N/A" && v != "Unknown"; };
  std::string out;
  auto add = [&](const char* name, const std::string& v) {
    if (!known(v)) return;
    if (!out.empty()) out += ", ";
    out.append(name).append(" ").append(v);
  };
  if (job.Type == "speed") add("Speed", job.Speed);
  add("RTT", job.RTT);
  return out;
}

}  // namespace

std::optional<RunResult> RunResultOf(std::string_view key, const JobInfo& job) {
  if (job.Schedule.empty() || AwaitsResult(JobStateOf(job.State))) return std::nullopt;
  const std::optional<JobTime> updated = ParseJobTime(job.Updated);
  if (!updated || job.Updated == kZeroJobTime) return std::nullopt;
  RunResult r;
  r.key = std::string(key);
  r.updated = *updated;
  r.figures = figuresOf(job);
  // Failure is tested first, so a failed record that also has Degraded text is down. With neither,
  // the result keeps its default of ok and an empty reason.
  if (job.Status == "failed") {
    r.seen = PathState::kDown;
    r.reason = job.Reason.empty() ? "no reason recorded" : job.Reason;
  } else if (!job.Degraded.empty()) {
    r.seen = PathState::kDegraded;
    r.reason = job.Degraded;
  }
  return r;
}

std::optional<StateChange> ApplyResult(TrackedState& t, const RunResult& r, std::int64_t needed) {
  // Only a strictly older time is refused, so two different jobs stored at the same instant both
  // count.
  if (t.latest && (r.updated < t.latest->updated || r.key == t.latest->key)) return std::nullopt;
  if (t.streak > 0 && t.streakState == r.seen) {
    ++t.streak;
  } else {
    t.streakState = r.seen;
    t.streak = 1;
  }
  t.latest = r;
  // With needed = 2, a first failure leaves the streak at 1 and a second moves the state; a third
  // finds the state already down and reports nothing.
  if (t.streak < std::max<std::int64_t>(needed, 1) || t.state == r.seen) return std::nullopt;
  StateChange change{t.state, r.seen, r.updated};
  t.state = r.seen;
  t.since = r.updated;
  return change;
}

std::optional<StateChange> ApplyClock(TrackedState& t, JobTime now, JobTime watchedSince,
                                      std::chrono::microseconds after) {
  if (t.state == PathState::kStale) return std::nullopt;
  // Counting from the later of the two times gives a schedule whose last result is old a full
  // `after` from the start of watching.
  JobTime reference = watchedSince;
  if (t.latest && t.latest->updated > reference) reference = t.latest->updated;
  if (now - reference <= after) return std::nullopt;
  StateChange change{t.state, PathState::kStale, now};
  t.state = PathState::kStale;
  t.since = now;
  // A streak of 0 makes the next result start a new row even if it saw the same state as before.
  // `latest` stays, so older results are still refused.
  t.streak = 0;
  return change;
}

}  // namespace pv::server
