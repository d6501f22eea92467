// The schedules page ("/schedules": what, between whom, how often, last and next run, last
// result) and its pause, resume and delete actions (POST "/schedules/{id}/pause" and so on).
#pragma once

#include "common/http/http.h"
#include "server/context/server_context.h"

namespace pv::server {

// A list page: without a logged-in session, 403 with Location "/login". Shows and takes the
// flash messages.
void SchedulesPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// Pauses, resumes or deletes the schedule r.vars["id"], queues "Schedule paused" (resumed,
// deleted) or "Failed: Invalid Schedule", and redirects to "/schedules".
void ScheduleAction(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
