// The server's route table and router.
#include "server/routers.h"

#include "common/http/app_info.h"
#include "common/http/handlers.h"
#include "common/http/static_files.h"
#include "common/http/test_data.h"
#include "server/api/alert_metrics.h"
#include "server/api/job_exports.h"
#include "server/api/remote_write_metrics.h"
#include "server/api/rollup_exports.h"
#include "server/api/rest_api.h"
#include "server/web/access_control.h"
#include "server/web/agent_admin.h"
#include "server/web/alert_pages.h"
#include "server/web/audit_page.h"
#include "server/web/job_pages.h"
#include "server/web/login.h"
#include "server/web/not_found.h"
#include "server/web/origin_check.h"
#include "server/web/page_headers.h"
#include "server/web/page_steps.h"
#include "server/web/result_pages.h"
#include "server/web/schedule_pages.h"
#include "server/web/token_pages.h"
#include "server/web/user_admin.h"

namespace pv::server {
namespace {

using ContextHandler = void (*)(ServerContext&, http::ResponseWriter&, http::Request&);

// A handler of the table bound to the server's context.
http::Handler on(ServerContext& ctx, ContextHandler handler) {
  // The context is captured by reference and the function pointer by value, so a bound handler
  // must not be called once the context is gone.
  return [&ctx, handler](http::ResponseWriter& w, http::Request& r) { handler(ctx, w, r); };
}

// Whether a row changes something: every method but GET, and the GET rows that delete or log
// out. Those are refused when a browser sends them from another origin.
Role RoleOf(RouteNeed need) {
  // Open shares the exit with Administrator, so a protected row that the access table marks Open
  // by mistake still asks for the strictest role. With no default label, a compiler that warns
  // about unhandled enumerators points here when a need is added; until it gets a case, it too
  // means Administrator.
  switch (need) {
    case RouteNeed::Viewer: return Role::Viewer;
    case RouteNeed::Operator: return Role::Operator;
    case RouteNeed::Open:
    case RouteNeed::Administrator: break;
  }
  return Role::Administrator;
}

// GET rows are recognised by their name in ServerRoutes, not by their pattern. Renaming
// "deletejob" there without changing the list here would take the origin check off
// /jobs/{id}/delete, and a new GET row that changes something needs its name added.
bool changesState(const Route& row) {
  // This covers open rows as well: POST /login goes through the origin check although it needs no
  // role, while GET /login does not.
  if (row.Method != "GET") return true;
  for (const char* name : {"userdel", "delagent", "deletejob", "logout"})
    if (row.Name == name) return true;
  return false;
}

}  // namespace

// The table is built on the first call and shared by later ones, so the returned reference stays
// valid while the program runs. A new route needs a row here and one in ServerRoutes, with method
// and pattern spelled the same in both.
const std::vector<RouteAccess>& RouteAccessTable() {
  using N = RouteNeed;
  // The order of these rows does not matter, since each pair of method and pattern occurs once. An
  // Open row must have false as its last field in ServerRoutes and the others true: that flag, not
  // the need, decides whether access control is put in front.
  static const std::vector<RouteAccess> table = {
      {"GET", "/info", N::Open},
      {"GET", "/", N::Open},
      {"GET", "/login", N::Open},
      {"POST", "/login", N::Open},
      {"GET", "/logout", N::Open},
      {"POST", "/logout", N::Open},
      {"GET", "/favicon.ico", N::Open},
      {"GET", "/rest/v1/", N::Open},
      {"GET", "/useradmin", N::Viewer},
      {"GET", "/useradmin/{username}/reset", N::Administrator},
      {"POST", "/useradmin/{username}/reset", N::Administrator},
      {"GET", "/useradmin/add", N::Administrator},
      {"POST", "/useradmin/add", N::Administrator},
      {"GET", "/useradmin/{username}/delete", N::Administrator},
      {"POST", "/useradmin/{username}/role", N::Administrator},
      {"GET", "/agentadmin", N::Viewer},
      {"GET", "/agentadmin/{agentID}/edit", N::Administrator},
      {"POST", "/agentadmin/{agentID}/edit", N::Administrator},
      {"GET", "/agentadmin/add", N::Administrator},
      {"POST", "/agentadmin/add", N::Administrator},
      {"GET", "/agentadmin/{agentID}/delete", N::Administrator},
      {"GET", "/jobs", N::Viewer},
      {"GET", "/jobs/{id}/delete", N::Operator},
      {"GET", "/jobs/add", N::Operator},
      {"POST", "/jobs/add", N::Operator},
      {"POST", "/rest/v1/ping/{AgentID}", N::Operator},
      {"GET", "/rest/v1/speed/{Reference}", N::Viewer},
      {"POST", "/rest/v1/speed/{AgentID}", N::Operator},
      {"GET", "/rest/v1/testdata", N::Operator},
      {"GET", "/rest/v1/jobs", N::Viewer},
      {"GET", "/rest/v1/jobs.csv", N::Viewer},
      {"POST", "/rest/v1/jobs", N::Operator},
      {"GET", "/metrics", N::Viewer},
      {"GET", "/grid", N::Viewer},
      {"GET", "/history", N::Viewer},
      {"GET", "/schedules", N::Viewer},
      {"POST", "/schedules/{id}/{action}", N::Operator},
      // A user's own tokens: every role; the handlers keep scopes under the caller's role and
      // other users' tokens to administrators.
      {"GET", "/tokens", N::Viewer},
      {"POST", "/tokens/add", N::Viewer},
      {"POST", "/tokens/{id}/revoke", N::Viewer},
      {"GET", "/audit", N::Administrator},
      // Alerts: everyone sees what fires; where alerts go, and test alerts, are settings.
      {"GET", "/alerts", N::Viewer},
      {"POST", "/alerts/test", N::Administrator},
      {"GET", "/alerts/settings", N::Administrator},
      {"POST", "/alerts/settings", N::Administrator},
      {"GET", "/rest/v1/rollups", N::Viewer},
      {"GET", "/rest/v1/rollups.csv", N::Viewer},
  };
  return table;
}

// Compares the pattern as text and does not match request paths: "/jobs/{id}/delete" with GET
// gives Operator, but "/jobs/7/delete" gives nullopt. NewRouter looks the need up while it wraps a
// row, outside the handler it returns, so the linear search is not repeated for each request.
std::optional<RouteNeed> NeedOf(std::string_view method, std::string_view pattern) {
  for (const RouteAccess& a : RouteAccessTable())
    if (a.method == method && a.pattern == pattern) return a.need;
  // A missing row is kept apart from an Open one, so the caller chooses what it means: NewRouter
  // takes it as Administrator.
  return std::nullopt;
}

// A row holds its name, method, pattern, handler and whether it is protected. The name is more
// than a label, because changesState reads it. Where a GET and a POST row share a handler, as for
// /jobs/add, each still has its own entry in the access table, so their needs can differ.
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
      {"userrole", "POST", "/useradmin/{username}/role", on(ctx, userRole), true},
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
      {"StartJob", "POST", "/rest/v1/jobs", on(ctx, StartJobPost), true},
      {"Metrics", "GET", "/metrics",
       Metrics(ctx.index, [&ctx] { return AlertMetricsText(ctx.alerts) + RemoteWriteMetricsText(ctx.remoteWrite); }),
       true},
      {"RollupsExport", "GET", "/rest/v1/rollups", RollupsJSON(ctx), true},
      {"RollupsExportCSV", "GET", "/rest/v1/rollups.csv", RollupsCSV(ctx), true},
      {"Grid", "GET", "/grid", on(ctx, GridPage), true},
      {"History", "GET", "/history", on(ctx, HistoryPage), true},
      {"Schedules", "GET", "/schedules", on(ctx, SchedulesPage), true},
      {"ScheduleAction", "POST", "/schedules/{id}/{action}", on(ctx, ScheduleAction), true},
      {"Alerts", "GET", "/alerts", on(ctx, AlertsPage), true},
      {"AlertTest", "POST", "/alerts/test", on(ctx, SendTestAlert), true},
      {"AlertSettings", "GET", "/alerts/settings", on(ctx, AlertSettingsPage), true},
      {"AlertSettings", "POST", "/alerts/settings", on(ctx, AlertSettingsAction), true},
      {"tokens", "GET", "/tokens", on(ctx, TokensPage), true},
      {"tokenadd", "POST", "/tokens/add", on(ctx, TokenAdd), true},
      {"tokenrevoke", "POST", "/tokens/{id}/revoke", on(ctx, TokenRevoke), true},
      {"audit", "GET", "/audit", on(ctx, AuditPage), true},
  };
}

// Each row is wrapped from the inside out: the logged handler, access control if the row is
// protected, the origin check if it changes something, then the page headers. A request meets them
// in the opposite order, and one refused by an outer layer does not reach the handler.
std::shared_ptr<Router> NewRouter(ServerContext& ctx, const EmbeddedArchive& archive) {
  // For example, GET /jobs/{id}/delete gets the operator check and, through its name "deletejob",
  // the origin check; GET /jobs gets the viewer check alone; GET /info gets neither.
  auto router = BuildRouter(ServerRoutes(ctx), [&ctx](const Route& row, http::Handler logged) {
    // A protected row the access table does not name needs the administrator.
    const RouteNeed need = NeedOf(row.Method, row.Pattern).value_or(RouteNeed::Administrator);
    // The role is worked out only for a protected row, so the Administrator that RoleOf returns
    // for Open never closes a row that is meant to be open.
    http::Handler h = row.Protected ? basicAuthMiddleware(ctx, RoleOf(need), std::move(logged)) : std::move(logged);
    // The origin is checked first: a forged request costs no password check.
    if (changesState(row)) h = RefuseCrossOrigin(std::move(h));
    // Outermost, so that a refusal by the origin check or by access control carries the page
    // headers as well.
    return WithPageHeaders(std::move(h));
  });
  // Comes after the table, so /rest/v1/jobs is answered by its row and the archive gets the paths
  // under the prefix that no row takes. The prefixes do not pass through the wrapper above, so
  // they have to add the page headers themselves.
  router->HandlePrefix("/rest/", WithPageHeaders(EmbeddedFileServer(archive, "/rest")));
  router->HandlePrefix("/static/", WithPageHeaders(EmbeddedFileServer(archive, "/static")));
  // Answers what neither a row nor a prefix takes. It is bound by its own lambda instead of a
  // table row, which is why it needs no entry in the access table.
  router->HandleNotFound(
      WithPageHeaders([&ctx](http::ResponseWriter& w, http::Request& r) { NotFoundPage(ctx, w, r); }));
  return router;
}

}  // namespace pv::server
