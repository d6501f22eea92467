// Every route of the server against every role: who is sent to log in, who is refused and who
// is let through; and the table of roles names every route, so that a route added without a
// role fails here.
#include "server/routers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/testing/route_cases.h"
#include "server/builtin_files.h"
#include "server/context/api_tokens.h"
#include "server/testing/server_test_kit.h"
#include "server/web/page_render.h"

namespace pv::server {
namespace {

// The least role a route lets through: '-' open to everybody, 'V' viewer, 'O' operator,
// 'A' administrator. Written out here, apart from the server's own table, so that a change to
// either shows.
struct Expected {
  const char* method;
  const char* pattern;
  const char* target;  // a request of the route that changes nothing that matters here
  char least;
};

const std::vector<Expected> kExpected = {
    {"GET", "/info", "/info", '-'},
    {"GET", "/", "/", '-'},
    {"GET", "/login", "/login", '-'},
    {"POST", "/login", "/login", '-'},
    {"GET", "/logout", "/logout", '-'},
    {"POST", "/logout", "/logout", '-'},
    {"GET", "/favicon.ico", "/favicon.ico", '-'},
    {"GET", "/rest/v1/", "/rest/v1/", '-'},
    {"GET", "/useradmin", "/useradmin", 'V'},
    {"GET", "/useradmin/{username}/reset", "/useradmin/nobody/reset", 'A'},
    {"POST", "/useradmin/{username}/reset", "/useradmin/nobody/reset", 'A'},
    {"GET", "/useradmin/add", "/useradmin/add", 'A'},
    {"POST", "/useradmin/add", "/useradmin/add", 'A'},
    {"GET", "/useradmin/{username}/delete", "/useradmin/nobody/delete", 'A'},
    {"POST", "/useradmin/{username}/role", "/useradmin/nobody/role", 'A'},
    {"GET", "/agentadmin", "/agentadmin", 'V'},
    {"GET", "/agentadmin/{agentID}/edit", "/agentadmin/9/edit", 'A'},
    {"POST", "/agentadmin/{agentID}/edit", "/agentadmin/9/edit", 'A'},
    {"GET", "/agentadmin/add", "/agentadmin/add", 'A'},
    {"POST", "/agentadmin/add", "/agentadmin/add", 'A'},
    {"GET", "/agentadmin/{agentID}/delete", "/agentadmin/9/delete", 'A'},
    {"GET", "/jobs", "/jobs", 'V'},
    {"GET", "/jobs/{id}/delete", "/jobs/9_x/delete", 'O'},
    {"GET", "/jobs/add", "/jobs/add", 'O'},
    {"POST", "/jobs/add", "/jobs/add", 'O'},
    {"POST", "/rest/v1/ping/{AgentID}", "/rest/v1/ping/9", 'O'},
    {"GET", "/rest/v1/speed/{Reference}", "/rest/v1/speed/x", 'V'},
    {"POST", "/rest/v1/speed/{AgentID}", "/rest/v1/speed/9", 'O'},
    {"GET", "/rest/v1/testdata", "/rest/v1/testdata?seconds=0", 'O'},
    {"GET", "/rest/v1/jobs", "/rest/v1/jobs", 'V'},
    {"GET", "/rest/v1/jobs.csv", "/rest/v1/jobs.csv", 'V'},
    {"POST", "/rest/v1/jobs", "/rest/v1/jobs", 'O'},
    {"GET", "/metrics", "/metrics", 'V'},
    {"GET", "/grid", "/grid", 'V'},
    {"GET", "/history", "/history", 'V'},
    {"GET", "/schedules", "/schedules", 'V'},
    {"POST", "/schedules/{id}/{action}", "/schedules/9/pause", 'O'},
    {"GET", "/tokens", "/tokens", 'V'},
    {"POST", "/tokens/add", "/tokens/add", 'V'},
    {"POST", "/tokens/{id}/revoke", "/tokens/none/revoke", 'V'},
    {"GET", "/audit", "/audit", 'A'},
    {"GET", "/alerts", "/alerts", 'V'},
    {"POST", "/alerts/test", "/alerts/test", 'A'},
    {"GET", "/alerts/settings", "/alerts/settings", 'A'},
    {"POST", "/alerts/settings", "/alerts/settings", 'A'},
    {"GET", "/rest/v1/rollups", "/rest/v1/rollups", 'V'},
    {"GET", "/rest/v1/rollups.csv", "/rest/v1/rollups.csv", 'V'},
};

int rank(char least) { return least == 'A' ? 3 : least == 'O' ? 2 : least == 'V' ? 1 : 0; }

class RouteRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctx().config.Update([](Configuration& c) {
      c.Users = {ServerUser{"ann", "", "administrator"}, ServerUser{"opal", "", "operator"},
                 ServerUser{"vic", "", "viewer"}};
      return true;
    }).ok());
    ctx().serverToken = "server-token";
    router_ = NewRouter(ctx(), *OpenArchive("default").value());
  }
  ServerContext& ctx() { return *server_.ctx; }

  // An API token of `user` with `scope` that expires at `expires` (seconds since 1970).
  std::string token(const std::string& user, const std::string& scope, std::int64_t expires) {
    const std::string clear = NewApiTokenText();
    EXPECT_TRUE(ctx().config.Update([&](Configuration& c) {
      for (ServerUser& u : c.Users)
        if (u.Username == user)
          u.Tokens.push_back(ApiToken{NewTokenID(c), "t", scope, HashApiToken(TokenHashKey(ctx().cryptKey), clear),
                                      0, expires, 0});
      return true;
    }).ok());
    return clear;
  }

  http::ResponseRecorder serve(const Expected& e, const std::string& header, const std::string& value) {
    http::Request r = test::makeRequest(e.method, e.target);
    r.remoteAddr = "127.0.0.1:1";
    if (!header.empty()) r.headers.set(header, value);
    http::ResponseRecorder w;
    router_->Serve(w, r);
    return w;
  }

  // What a caller of `rank` gets from `e`: sent to log in, refused, or let through.
  void expectAnswer(const Expected& e, int callerRank, const http::ResponseRecorder& w, const std::string& who) {
    SCOPED_TRACE(std::string(e.method) + " " + e.target + " as " + who);
    const bool toLogin = w.status == 302 && w.sentHeaders.get("Location") == "/login";
    const bool refused = w.status == 403 && w.body.find("Forbidden: this needs the ") == 0;
    if (callerRank < 0) {
      EXPECT_EQ(toLogin, e.least != '-') << w.status << " " << w.body;
      return;
    }
    EXPECT_FALSE(toLogin) << w.status;
    EXPECT_EQ(refused, callerRank < rank(e.least)) << w.status << " " << w.body;
    EXPECT_NE(w.status, 0) << "answered";
  }

  test::InShippedPagesFolder pages_;
  test::LogCapture quiet_;
  test::TestServer server_;
  std::shared_ptr<Router> router_;
};

TEST_F(RouteRoles, TheTablesNameEveryRegisteredRoute) {
  std::set<std::pair<std::string, std::string>> expected, registered;
  for (const Expected& e : kExpected) expected.insert({e.method, e.pattern});
  for (const Route& row : ServerRoutes(ctx())) {
    registered.insert({row.Method, row.Pattern});
    SCOPED_TRACE(row.Method + " " + row.Pattern);
    EXPECT_TRUE(expected.count({row.Method, row.Pattern})) << "add the route to kExpected of this test";
    std::optional<RouteNeed> need = NeedOf(row.Method, row.Pattern);
    ASSERT_TRUE(need.has_value()) << "add the route to RouteAccessTable (server/routers.cpp)";
    EXPECT_EQ(row.Protected, *need != RouteNeed::Open);
  }
  for (const Expected& e : kExpected) EXPECT_TRUE(registered.count({e.method, e.pattern})) << e.pattern;
}

TEST_F(RouteRoles, EveryRouteAgainstEveryRole) {
  const std::vector<std::pair<std::string, int>> users = {{"vic", 1}, {"opal", 2}, {"ann", 3}};
  for (const Expected& e : kExpected) {
    expectAnswer(e, -1, serve(e, "", ""), "nobody");
    if (e.least == '-') continue;  // open rows: the same for all (and logout would end the session)
    for (const auto& [user, callerRank] : users)
      expectAnswer(e, callerRank, serve(e, "Cookie", test::LoggedInCookie(ctx(), user)), user + " (session)");
    expectAnswer(e, 3, serve(e, "Authorization", "Bearer server-token"), "the server token");
  }
}

TEST_F(RouteRoles, TokensActWithTheirScopeAndAreRefusedWhenExpiredOrRevoked) {
  const std::int64_t later = NowSeconds(ctx()) + 3600;
  const std::string read = token("ann", "read", later), run = token("opal", "run", later);
  // An admin-scope token of an operator acts as an operator.
  const std::string capped = token("opal", "admin", later);
  for (const Expected& e : kExpected) {
    if (e.least == '-') continue;
    expectAnswer(e, 1, serve(e, "Authorization", "Bearer " + read), "read token");
    expectAnswer(e, 2, serve(e, "Authorization", "Bearer " + run), "run token");
    expectAnswer(e, 2, serve(e, "Authorization", "Bearer " + capped), "admin token of an operator");
  }
  // A read token on a job start: refused with the reason, nothing started.
  http::ResponseRecorder start = serve({"POST", "", "/rest/v1/speed/1", 'O'}, "Authorization", "Bearer " + read);
  EXPECT_EQ(start.status, 403);
  EXPECT_EQ(start.body, "Forbidden: this needs the operator role; ann (token " +
                            ctx().config.Snapshot().Users[0].Tokens[0].ID + " (t)) has the viewer role.\n");

  const Expected jobs{"GET", "/rest/v1/jobs", "/rest/v1/jobs", 'V'};
  const std::string expired = token("ann", "admin", NowSeconds(ctx()));
  http::ResponseRecorder w = serve(jobs, "Authorization", "Bearer " + expired);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "Unauthorized: the API token has expired\n");
  EXPECT_EQ(serve(jobs, "Authorization", "Bearer " + run).status, 200);
  ASSERT_TRUE(ctx().config.Update([](Configuration& c) {
    c.Users[1].Tokens.clear();  // revoked
    return true;
  }).ok());
  w = serve(jobs, "Authorization", "Bearer " + run);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "Unauthorized: unknown or revoked API token\n");
  // Anything else presented as a bearer token is still the original refusal.
  EXPECT_EQ(serve(jobs, "Authorization", "Bearer not-a-token").sentHeaders.get("Location"), "/login");
}

}  // namespace
}  // namespace pv::server
