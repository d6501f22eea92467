// The job pages: the job list, the new-job form that starts tests, and deleting a job.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/http/http.h"
#include "server/job_record.h"
#include "server/page_render.h"
#include "server/server_config.h"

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

// The registry's agents named by `sourceID` and `destinationID` (the last match of each; one
// agent may fill both), copied under the configuration lock; nullopt for a role that no agent
// fills. An empty `destinationID` looks no destination up.
struct AgentPair {
  std::optional<Agent> source;
  std::optional<Agent> destination;
};
AgentPair FindAgents(const std::string& sourceID, const std::string& destinationID);

// GET "/jobs": every stored job in listing order (the page sorts newest first); 403 to "/login"
// without a logged-in session.
void listJobs(http::ResponseWriter& w, http::Request& r);

// GET "/jobs/add": the form; POST: checks the form, starts the test, queues its message and
// redirects back (an unknown test type gets 200 with an empty body).
void newJobUI(http::ResponseWriter& w, http::Request& r);

// GET "/jobs/{id}/delete": erases the job and redirects to "/jobs", whatever the outcome.
void JobDeleteGet(http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
