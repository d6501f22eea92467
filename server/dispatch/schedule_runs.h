// The timer's run of the schedules: every due schedule starts its test through the same check
// and start as a one-off job.
#pragma once

#include <functional>

#include "server/context/server_context.h"
#include "server/dispatch/test_request.h"
#include "server/jobs/schedules.h"

namespace pv::server {

// The request a schedule stands for.
TestRequest ScheduledRequest(const Schedule& s);

// A new schedule for a checked test, repeated every `everyMinutes` (text) and due at once: the
// test's values in their checked form (agent IDs, the host when no destination agent is named,
// the port and the speed length as numbers). Errors (kInvalid): "Repeat every must be from 1
// to 1440 minutes", and the refusals of ParseThresholds (server/jobs/thresholds.h). `limits`
// are the schedule's thresholds as texts (blanks trimmed, empty for none); the test's probe
// series is kept for every run.
struct ScheduleLimits {
  std::string maxRtt;    // ms
  std::string maxLoss;   // percent
  std::string minSpeed;  // bits per second
};
Result<Schedule> ScheduleFor(const ValidTest& test, const std::string& everyMinutes, JobTime now,
                             const ScheduleLimits& limits = {});

// Decides every schedule at `now` against the registry, saves when anything changed, then
// checks and starts the due tests (outside the schedules' lock). A due test that no longer
// checks, or that the dispatcher refuses, is logged with the schedule's ID.
void RunDueSchedules(ServerContext& ctx, JobTime now);

// One tick of the job timer: the due schedules, the job processor, then the alerts.
void RunJobTick(ServerContext& ctx);

// Starts the context's job timer over RunJobTick at the context's tick interval.
void StartJobTimer(ServerContext& ctx);

}  // namespace pv::server
