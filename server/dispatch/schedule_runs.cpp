// The timer's run of the schedules, and its tick.
#include "server/dispatch/schedule_runs.h"

#include "common/base/process_log.h"
#include "common/base/text.h"
#include "server/dispatch/alert_delivery.h"
#include "server/dispatch/job_dispatch.h"
#include "server/jobs/thresholds.h"
#include "server/dispatch/retention.h"

namespace pv::server {

// Carries schedules both ways between their stored texts and runnable tests, and drives the job
// timer. A checked test becomes a schedule through ScheduleFor; on each tick RunDueSchedules
// decides what is due, turns each due schedule back into a request here, and passes it through
// ValidateTest to StartTest. A schedule keeps agent IDs rather than addresses, so every run is
// checked against the agents registered at that moment. A stored type that TestTypeOf does not
// know runs as a ping.
TestRequest ScheduledRequest(const Schedule& s) {
  TestRequest r;
  r.type = TestTypeOf(s.Type).value_or(TestType::kPing);
  r.source = s.Source;
  r.destinationAgent = s.DestinationAgent;
  r.destination = s.Destination;
  r.port = s.Port;
  r.duration = s.Duration;
  r.schedule = s.ID;
  r.count = s.Count;
  r.interval = s.Interval;
  r.streams = s.Streams;
  return r;
}

Result<Schedule> ScheduleFor(const ValidTest& test, const std::string& everyMinutes, JobTime now,
                             const ScheduleLimits& limits) {
  // The host is passed only without a destination agent: test.host would then hold that agent's
  // FQDN, which each run looks up again by ID.
  const std::string destinationAgent = test.destinationAgent ? test.destinationAgent->ID : std::string();
  Result<Schedule> s = MakeSchedule(std::string(TestTypeName(test.type)), test.source.ID, destinationAgent,
                                    destinationAgent.empty() ? test.host : std::string(), test.port,
                                    test.type == TestType::kSpeed ? std::to_string(test.seconds) : std::string(),
                                    everyMinutes, now);
  if (!s.ok()) return s;
  // Parsed only to refuse bad limits; the schedule keeps the trimmed texts.
  Result<Thresholds> checked = ParseThresholds(limits.maxRtt, limits.maxLoss, limits.minSpeed);
  if (!checked.ok()) return checked.error();
  s->MaxRTT = std::string(TrimSpace(limits.maxRtt));
  s->MaxLoss = std::string(TrimSpace(limits.maxLoss));
  s->MinSpeed = std::string(TrimSpace(limits.minSpeed));
  s->Count = test.series.count;
  s->Interval = test.series.interval;
  // Zero streams must stay an empty text: SpeedStreamsOf reads empty back as 0 but refuses "0".
  if (test.type == TestType::kSpeed && test.streams > 0) s->Streams = std::to_string(test.streams);
  return s;
}

void RunDueSchedules(ServerContext& ctx, JobTime now) {
  const std::vector<Agent> agents = ctx.config.Agents();
  std::vector<Schedule> due;
  // A failed save is logged; the runs go on, their times kept in memory so that nothing runs twice.
  (void)ctx.schedules.Update([&](ScheduleFile& f) {
    bool changed = false;
    for (Schedule& s : f.Schedules) {
      const Schedule before = s;
      Decision d = Decide(s, agents, now);
      if (s.Paused && !before.Paused) Log("Schedule " + s.ID + ": " + s.PauseReason);
      changed = changed || d.run || s.Paused != before.Paused;
      // Copied after Decide, so that the run can start from the copy once Update has returned.
      if (d.run) due.push_back(s);
    }
    return changed;
  }, true);
  for (const Schedule& s : due) {
    Result<ValidTest> test = ValidateTest(ScheduledRequest(s), agents);
    // A refused check is carried as a failed start, so one log line serves both.
    Result<SpeedTestStruct> started = test.ok() ? StartTest(ctx, *test) : Result<SpeedTestStruct>(test.error());
    if (!started.ok()) Log("Schedule " + s.ID + ": " + started.message());
  }
}

void RunJobTick(ServerContext& ctx) {
  RunDueSchedules(ctx, ToJobTime(ctx.Now()));
  ProcessPendingJobs(ctx);
  // Usually brief: a full pass runs once per kRetentionInterval, and ticks between only repair the
  // index if needed.
  ApplyRetentionWhenDue(ctx);
  RunAlertTick(ctx);
}

void StartJobTimer(ServerContext& ctx) {
  ctx.timer.Start(ctx.settings.tickInterval, [&ctx] { RunJobTick(ctx); });
}

}  // namespace pv::server
