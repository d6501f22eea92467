// The states of schedules' paths: what a record says, the N-in-a-row rule, and staleness.
#include "server/jobs/schedule_states.h"

#include <gtest/gtest.h>

#include <vector>

namespace pv::server {
namespace {

using namespace std::chrono;

const JobTime kStart = *ParseJobTime("2026-12-18T10:00:00Z");

JobInfo record(const char* status, const char* degraded = "", const char* state = "completed") {
  JobInfo j;
  j.Type = "ping";
  j.State = state;
  j.Status = status;
  j.RTT = "12.5 ms";
  j.Updated = "2026-12-18T10:00:00Z";
  j.Schedule = "3";
  j.Degraded = degraded;
  if (std::string(status) == "failed") j.Reason = "connection refused";
  return j;
}

TEST(ScheduleStates, ARecordSaysOkDegradedOrDownAndOnlyFinalScheduledRunsCount) {
  EXPECT_EQ(RunResultOf("1/a", record("success"))->seen, PathState::kOk);
  EXPECT_EQ(RunResultOf("1/a", record("success"))->figures, "RTT 12.5 ms");
  const std::optional<RunResult> degraded = RunResultOf("1/a", record("success", "loss 5 % above 2 %"));
  EXPECT_EQ(degraded->seen, PathState::kDegraded);
  EXPECT_EQ(degraded->reason, "loss 5 % above 2 %");
  const std::optional<RunResult> down = RunResultOf("1/a", record("failed"));
  EXPECT_EQ(down->seen, PathState::kDown);
  EXPECT_EQ(down->reason, "connection refused");
  JobInfo silent = record("failed");
  silent.Reason.clear();
  EXPECT_EQ(RunResultOf("1/a", silent)->reason, "no reason recorded");

  JobInfo oneOff = record("success");
  oneOff.Schedule.clear();
  EXPECT_FALSE(RunResultOf("1/a", oneOff));
  EXPECT_FALSE(RunResultOf("1/a", record("failed", "", "pending"))) << "a poll's failure is no result yet";
  JobInfo unstamped = record("success");
  unstamped.Updated = std::string(kZeroJobTime);
  EXPECT_FALSE(RunResultOf("1/a", unstamped));
}

// Results one minute apart; each letter is one: o ok, d degraded, x down.
std::vector<std::string> run(const std::string& seen, std::int64_t needed) {
  TrackedState t;
  std::vector<std::string> changes;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    RunResult r;
    r.key = "1/" + std::to_string(i);
    r.updated = kStart + minutes(i);
    r.seen = seen[i] == 'x' ? PathState::kDown : seen[i] == 'd' ? PathState::kDegraded : PathState::kOk;
    if (std::optional<StateChange> c = ApplyResult(t, r, needed))
      changes.push_back(std::to_string(i) + ":" + std::string(PathStateName(c->to)));
  }
  return changes;
}

TEST(ScheduleStates, AStateChangesOnlyWhenNResultsInARowAgree) {
  struct Case {
    const char* seen;
    std::int64_t needed;
    std::vector<std::string> want;
  } cases[] = {
      {"ooxoo", 2, {}},                          // one lost probe alone: nothing
      {"oxxoo", 2, {"2:down", "4:ok"}},          // down after two, recovered after two
      {"xoxoxo", 2, {}},                         // flapping never agrees
      {"oddxxx", 2, {"2:degraded", "4:down"}},   // degraded, then worse
      {"xxdxxx", 3, {"5:down"}},                 // a different result breaks the row
      {"x", 1, {"0:down"}},                      // one result is enough when the schedule says so
      {"ooo", 2, {}},                            // ok from the start is no change
      {"xx", 0, {"0:down"}},                     // below 1 counts as 1
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.seen, c.needed), c.want) << c.seen << " N=" << c.needed;
}

TEST(ScheduleStates, OlderOrRepeatedResultsAreHistory) {
  TrackedState t;
  RunResult r{.key = "1/a", .updated = kStart, .seen = PathState::kDown};
  EXPECT_FALSE(ApplyResult(t, r, 2));
  EXPECT_FALSE(ApplyResult(t, r, 2)) << "the same job written again";
  RunResult older{.key = "1/b", .updated = kStart - minutes(5), .seen = PathState::kDown};
  EXPECT_FALSE(ApplyResult(t, older, 2));
  EXPECT_EQ(t.streak, 1);
  RunResult next{.key = "1/c", .updated = kStart + minutes(1), .seen = PathState::kDown};
  EXPECT_TRUE(ApplyResult(t, next, 2));
}

TEST(ScheduleStates, NoResultForTwoIntervalsIsStaleAndLeavingItTakesFreshResults) {
  const auto after = minutes(2);
  TrackedState t;
  // Watched since start, no result yet: stale only once two intervals have passed.
  EXPECT_FALSE(ApplyClock(t, kStart + minutes(2), kStart, after));
  std::optional<StateChange> c = ApplyClock(t, kStart + minutes(2) + seconds(1), kStart, after);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->from, PathState::kOk);
  EXPECT_EQ(c->to, PathState::kStale);
  EXPECT_FALSE(ApplyClock(t, kStart + minutes(10), kStart, after)) << "stale once";

  RunResult r{.key = "1/a", .updated = kStart + minutes(11), .seen = PathState::kOk};
  EXPECT_FALSE(ApplyResult(t, r, 2));
  EXPECT_EQ(t.state, PathState::kStale);
  r.key = "1/b";
  r.updated += minutes(1);
  c = ApplyResult(t, r, 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->to, PathState::kOk);
  // A newer result holds staleness off.
  EXPECT_FALSE(ApplyClock(t, r.updated + minutes(2), kStart, after));
  EXPECT_TRUE(ApplyClock(t, r.updated + minutes(3), kStart, after));
}

}  // namespace
}  // namespace pv::server
