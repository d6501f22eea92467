// The server's route table and router.
#include "server/routers.h"

#include "common/http/app_info.h"
#include "common/http/handlers.h"
#include "common/http/static_files.h"
#include "common/http/test_data.h"
#include "server/api/job_exports.h"
#include "server/api/rollup_exports.h"
#include "server/api/rest_api.h"
#include "server/web/access_control.h"
#include "server/web/agent_admin.h"
#include "server/web/job_pages.h"
#include "server/web/login.h"
#include "server/web/not_found.h"
#include "server/web/origin_check.h"
#include "server/web/page_headers.h"
#include "server/web/page_steps.h"
#include "server/web/result_pages.h"
#include "server/web/schedule_pages.h"
#include "server/web/user_admin.h"

namespace pv::server {
namespace {

using ContextHandler = void (*)(ServerContext&, http::ResponseWriter&, http::Request&);

// A handler of the table bound to the server's context.
http::Handler on(ServerContext& ctx, ContextHandler handler) {
  return [&ctx, handler](http::ResponseWriter& w, http::Request& r) { handler(ctx, w, r); };
}

// Whether a row changes something: every method but GET, and the GET rows that delete or log
// out. Those are refused when a browser sends them from another origin.
bool changesState(const Route& row) {
  if (row.Method != "GET") return true;
  for (const char* name : {"userdel", "delagent", "deletejob", "logout"})
    if (row.Name == name) return true;
  return false;
}

}  // namespace

Routes ServerRoutes(ServerContext& ctx) {
  return {
      {"Info", "GET", "/info", AppInfo(ResultInfo{"", "Pathvane", "", "0.1"}), false},
      {"Index", "GET", "/", on(ctx, HomePage), false},
      {"login", "GET", "/login", on(ctx, login), false},
      {"login", "POST", "/login", on(ctx, login), false},
      {"logout", "GET", "/logout", on(ctx, logout), false},
      {"logout", "POST", "/logout", on(ctx, logout), false},
      {"FavIcon", "GET", "/favicon.ico", FavIcon("./pages/favicon.ico"), false},
      {"ApiIndex", "GET", "/rest/v1/", Index, false},
      {"listuser", "GET", "/useradmin", on(ctx, listUsers), true},
      {"resetpassword", "GET", "/useradmin/{username}/reset", on(ctx, resetPassword), true},
      {"resetpassword", "POST", "/useradmin/{username}/reset", on(ctx, resetPassword), true},
      {"useradd", "GET", "/useradmin/add", on(ctx, userAdd), true},
      {"useradd", "POST", "/useradmin/add", on(ctx, userAdd), true},
      {"userdel", "GET", "/useradmin/{username}/delete", on(ctx, userDel), true},
      {"listagents", "GET", "/agentadmin", on(ctx, listAgents), true},
      {"editagent", "GET", "/agentadmin/{agentID}/edit", on(ctx, editAgent), true},
      {"editagent", "POST", "/agentadmin/{agentID}/edit", on(ctx, editAgent), true},
      {"addagent", "GET", "/agentadmin/add", on(ctx, addAgent), true},
      {"addagent", "POST", "/agentadmin/add", on(ctx, addAgent), true},
      {"delagent", "GET", "/agentadmin/{agentID}/delete", on(ctx, delAgent), true},
      {"listjobs", "GET", "/jobs", on(ctx, listJobs), true},
      {"deletejob", "GET", "/jobs/{id}/delete", on(ctx, JobDeleteGet), true},
      {"addjob", "GET", "/jobs/add", on(ctx, newJobUI), true},
      {"addjob", "POST", "/jobs/add", on(ctx, newJobUI), true},
      {"TestPing", "POST", "/rest/v1/ping/{AgentID}", on(ctx, TestPingPost), true},
      {"TestSpeedGet", "GET", "/rest/v1/speed/{Reference}", on(ctx, TestSpeedGet), true},
      {"TestSpeedPost", "POST", "/rest/v1/speed/{AgentID}", on(ctx, TestSpeedPost), true},
      {"TestData", "GET", "/rest/v1/testdata", TestData, true},
      {"JobsExport", "GET", "/rest/v1/jobs", JobsJSON(ctx.index, ctx.store), true},
      {"JobsExportCSV", "GET", "/rest/v1/jobs.csv", JobsCSV(ctx.index, ctx.store), true},
      {"Metrics", "GET", "/metrics", Metrics(ctx.index), true},
      {"RollupsExport", "GET", "/rest/v1/rollups", RollupsJSON(ctx), true},
      {"RollupsExportCSV", "GET", "/rest/v1/rollups.csv", RollupsCSV(ctx), true},
      {"Grid", "GET", "/grid", on(ctx, GridPage), true},
      {"History", "GET", "/history", on(ctx, HistoryPage), true},
      {"Schedules", "GET", "/schedules", on(ctx, SchedulesPage), true},
      {"ScheduleAction", "POST", "/schedules/{id}/{action}", on(ctx, ScheduleAction), true},
  };
}

std::shared_ptr<Router> NewRouter(ServerContext& ctx, const EmbeddedArchive& archive) {
  auto router = BuildRouter(ServerRoutes(ctx), [&ctx](const Route& row, http::Handler logged) {
    http::Handler h = row.Protected ? basicAuthMiddleware(ctx, std::move(logged)) : std::move(logged);
    // The origin is checked first: a forged request costs no password check.
    if (changesState(row)) h = RefuseCrossOrigin(std::move(h));
    return WithPageHeaders(std::move(h));
  });
  router->HandlePrefix("/rest/", WithPageHeaders(EmbeddedFileServer(archive, "/rest")));
  router->HandlePrefix("/static/", WithPageHeaders(EmbeddedFileServer(archive, "/static")));
  router->HandleNotFound(
      WithPageHeaders([&ctx](http::ResponseWriter& w, http::Request& r) { NotFoundPage(ctx, w, r); }));
  return router;
}

}  // namespace pv::server
