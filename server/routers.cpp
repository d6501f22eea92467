// The server's route table and router.
#include "server/routers.h"

#include "common/http/app_info.h"
#include "common/http/handlers.h"
#include "common/http/static_files.h"
#include "common/http/test_data.h"
#include "server/access_control.h"
#include "server/agent_admin.h"
#include "server/job_exports.h"
#include "server/job_pages.h"
#include "server/login.h"
#include "server/result_pages.h"
#include "server/page_steps.h"
#include "server/rest_api.h"
#include "server/schedule_pages.h"
#include "server/user_admin.h"

namespace pv::server {

Routes ServerRoutes() {
  return {
      {"Info", "GET", "/info", AppInfo(ResultInfo{"", "Pathvane", "", "0.1"}), false},
      {"Index", "GET", "/", HomePage, false},
      {"login", "GET", "/login", login, false},
      {"login", "POST", "/login", login, false},
      {"logout", "GET", "/logout", logout, false},
      {"logout", "POST", "/logout", logout, false},
      {"FavIcon", "GET", "/favicon.ico", FavIcon("./pages/favicon.ico"), false},
      {"ApiIndex", "GET", "/rest/v1/", Index, false},
      {"listuser", "GET", "/useradmin", listUsers, true},
      {"resetpassword", "GET", "/useradmin/{username}/reset", resetPassword, true},
      {"resetpassword", "POST", "/useradmin/{username}/reset", resetPassword, true},
      {"useradd", "GET", "/useradmin/add", userAdd, true},
      {"useradd", "POST", "/useradmin/add", userAdd, true},
      {"userdel", "GET", "/useradmin/{username}/delete", userDel, true},
      {"listagents", "GET", "/agentadmin", listAgents, true},
      {"editagent", "GET", "/agentadmin/{agentID}/edit", editAgent, true},
      {"editagent", "POST", "/agentadmin/{agentID}/edit", editAgent, true},
      {"addagent", "GET", "/agentadmin/add", addAgent, true},
      {"addagent", "POST", "/agentadmin/add", addAgent, true},
      {"delagent", "GET", "/agentadmin/{agentID}/delete", delAgent, true},
      {"listjobs", "GET", "/jobs", listJobs, true},
      {"deletejob", "GET", "/jobs/{id}/delete", JobDeleteGet, true},
      {"addjob", "GET", "/jobs/add", newJobUI, true},
      {"addjob", "POST", "/jobs/add", newJobUI, true},
      {"TestPing", "POST", "/rest/v1/ping/{AgentID}", TestPingPost, true},
      {"TestSpeedGet", "GET", "/rest/v1/speed/{Reference}", TestSpeedGet, true},
      {"TestSpeedPost", "POST", "/rest/v1/speed/{AgentID}", TestSpeedPost, true},
      {"TestData", "GET", "/rest/v1/testdata", TestData, false},
      {"JobsExport", "GET", "/rest/v1/jobs", JobsJSON(jobIndex, kvstore), true},
      {"JobsExportCSV", "GET", "/rest/v1/jobs.csv", JobsCSV(jobIndex, kvstore), true},
      {"Metrics", "GET", "/metrics", Metrics(jobIndex), true},
      {"Grid", "GET", "/grid", GridPage(jobIndex), true},
      {"History", "GET", "/history", HistoryPage(jobIndex), true},
      {"Schedules", "GET", "/schedules", SchedulesPage(jobIndex), true},
      {"ScheduleAction", "POST", "/schedules/{id}/{action}", ScheduleAction, true},
  };
}

std::shared_ptr<Router> NewRouter(const EmbeddedArchive& archive) {
  auto router = BuildRouter(ServerRoutes(), [](const Route& row, http::Handler logged) {
    return row.Protected ? basicAuthMiddleware(std::move(logged)) : logged;
  });
  router->HandlePrefix("/rest/", EmbeddedFileServer(archive, "/rest"));
  router->HandlePrefix("/static/", EmbeddedFileServer(archive, "/static"));
  return router;
}

}  // namespace pv::server
