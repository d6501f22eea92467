// The job pages: the job list, the new-job form that starts tests, and deleting a job.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/http/http.h"
#include "server/jobs/job_record.h"
#include "server/web/page_render.h"
#include "server/context/server_context.h"

namespace pv::server {

struct JobListPagedata {
  pageInfo Pageinfo;
  std::vector<JobInfo> Rows;
};
constexpr auto jsonFields(const JobListPagedata*) {
  return std::make_tuple(json::field("Pageinfo", &JobListPagedata::Pageinfo), json::field("Rows", &JobListPagedata::Rows));
}

struct NewJobPagedata {
  pageInfo Pageinfo;
  JobInfo Job;
  std::vector<Agent> Agents;  // tokens emptied
};
constexpr auto jsonFields(const NewJobPagedata*) {
  using S = NewJobPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("JobInfo", &S::Job),
                         json::field("Agents", &S::Agents));
}

// GET "/jobs": every stored job in listing order (the page sorts newest first); 403 to "/login"
// without a logged-in session.
void listJobs(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET "/jobs/add": the form; POST: checks the form, starts the test, queues its message and
// redirects back (an unknown test type gets 200 with an empty body).
void newJobUI(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET "/jobs/{id}/delete": erases the job and redirects to "/jobs", whatever the outcome.
void JobDeleteGet(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
