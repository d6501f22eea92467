// Tests of the router with the server's route table, the builder, the request logger and Index.
#include "common/http/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>
#include <vector>

#include "common/http/handlers.h"
#include "common/base/process_log.h"
#include "common/http/request_logger.h"
#include "common/http/static_files.h"
#include "common/testing/route_cases.h"

namespace pv {
namespace {

using namespace pv::test;

Routes serverTable() {
  const std::vector<std::tuple<const char*, const char*, const char*, bool>> rows = {
      {"Info", "GET", "/info", false},
      {"Index", "GET", "/", false},
      {"login", "GET", "/login", false},
      {"login", "POST", "/login", false},
      {"logout", "GET", "/logout", false},
      {"logout", "POST", "/logout", false},
      {"FavIcon", "GET", "/favicon.ico", false},
      {"listagents", "GET", "/agentadmin", true},
      {"editagent", "GET", "/agentadmin/{agentID}/edit", true},
      {"editagent", "POST", "/agentadmin/{agentID}/edit", true},
      {"addagent", "GET", "/agentadmin/add", true},
      {"addagent", "POST", "/agentadmin/add", true},
      {"delagent", "GET", "/agentadmin/{agentID}/delete", true},
      {"listuser", "GET", "/useradmin", true},
      {"resetpassword", "GET", "/useradmin/{username}/reset", true},
      {"resetpassword", "POST", "/useradmin/{username}/reset", true},
      {"useradd", "GET", "/useradmin/add", true},
      {"useradd", "POST", "/useradmin/add", true},
      {"userdel", "GET", "/useradmin/{username}/delete", true},
      {"listjobs", "GET", "/jobs", true},
      {"deletejob", "GET", "/jobs/{id}/delete", true},
      {"addjob", "GET", "/jobs/add", true},
      {"addjob", "POST", "/jobs/add", true},
      {"ApiIndex", "GET", "/rest/v1/", false},
      {"TestPing", "POST", "/rest/v1/ping/{AgentID}", true},
      {"TestSpeedGet", "GET", "/rest/v1/speed/{Reference}", true},
      {"TestSpeedPost", "POST", "/rest/v1/speed/{AgentID}", true},
      {"TestData", "GET", "/rest/v1/testdata", false},
  };
  Routes routes;
  for (auto [name, method, pattern, prot] : rows)
    routes.push_back({name, method, pattern, answerWith(std::string(method) + " " + name), prot});
  return routes;
}

class ServerRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prefix route serves an empty folder, as the built-in files would miss these names.
    files_ = std::filesystem::path(::testing::TempDir()) / "router_test_files";
    std::filesystem::create_directories(files_);
    router_ = BuildRouter(serverTable(), nullptr);
    router_->HandlePrefix("/rest/", FileServer(files_, "/rest"));
  }
  std::filesystem::path files_;
  std::shared_ptr<Router> router_;
  LogCapture log_;  // keeps the logged lines out of the test output
};

TEST_F(ServerRouterTest, MatchesRowsByMethodAndPath) {
  runCases(*router_, {
      {"GET", "/info", 200, "GET Info", "", {}},
      {"GET", "/", 200, "GET Index", "", {}},
      {"GET", "/login", 200, "GET login", "", {}},
      {"POST", "/login", 200, "POST login", "", {}},
      {"GET", "/agentadmin", 200, "GET listagents", "", {}},
      {"GET", "/agentadmin/a1/edit", 200, "GET editagent", "", {{"agentID", "a1"}}},
      {"POST", "/agentadmin/a%20b/edit", 200, "POST editagent", "", {{"agentID", "a b"}}},
      // The literal row 11 comes after the variable row 9, but the shapes differ.
      {"GET", "/agentadmin/add", 200, "GET addagent", "", {}},
      {"GET", "/useradmin/bob/delete", 200, "GET userdel", "", {{"username", "bob"}}},
      {"GET", "/jobs/j-7/delete", 200, "GET deletejob", "", {{"id", "j-7"}}},
      {"GET", "/rest/v1/", 200, "GET ApiIndex", "", {}},
      {"POST", "/rest/v1/ping/a1", 200, "POST TestPing", "", {{"AgentID", "a1"}}},
      // Same path shape, told apart by method.
      {"POST", "/rest/v1/speed/x", 200, "POST TestSpeedPost", "", {{"AgentID", "x"}}},
      {"GET", "/rest/v1/speed/x", 200, "GET TestSpeedGet", "", {{"Reference", "x"}}},
      {"GET", "/rest/v1/testdata?seconds=3", 200, "GET TestData", "", {}},
  });
}

TEST_F(ServerRouterTest, RedirectsAndRefusals) {
  runCases(*router_, {
      // Strict slash, both ways, query kept.
      {"GET", "/agentadmin/", 301, "", "/agentadmin", {}},
      {"GET", "/rest/v1", 301, "", "/rest/v1/", {}},
      {"GET", "/rest/v1?a=1&b=2", 301, "", "/rest/v1/?a=1&b=2", {}},
      {"GET", "/agentadmin/a1/edit/", 301, "", "/agentadmin/a1/edit", {}},
      {"GET", "/rest/v1/speed/x/", 301, "", "/rest/v1/speed/x", {}},
      // Unclean paths.
      {"GET", "/jobs//add", 301, "", "/jobs/add", {}},
      {"GET", "/jobs/./x/../add?q=1", 301, "", "/jobs/add?q=1", {}},
      {"GET", "/rest/%2e%2e/etc/passwd", 301, "", "/etc/passwd", {}},
      {"GET", "/a/../b/", 301, "", "/b/", {}},
      // A redirect never names another host and escapes what could end or bend the header.
      {"GET", "//evil.example/x", 301, "", "/evil.example/x", {}},
      {"GET", "/%5Cevil.example/./", 301, "", "/%5Cevil.example/", {}},
      {"GET", "/a%0d%0aSet-Cookie:%20x/./", 301, "", "/a%0D%0ASet-Cookie%3A%20x/", {}},
      // A path match with the wrong method, and nothing after it: 405 with an empty body.
      {"HEAD", "/", 405, "", "", {}},
      {"DELETE", "/login", 405, "", "", {}},
      // Strict slash applies only to a route whose method matches.
      {"POST", "/agentadmin/", 405, "", "", {}},
      // A method mismatch falls through to the "/rest/" file route, which has no such file.
      {"GET", "/rest/v1/ping/a1", 404, "404 page not found\n", "", {}},
      {"GET", "/nothing", 404, "404 page not found\n", "", {}},
      {"GET", "/info/x", 404, "404 page not found\n", "", {}},
  });
}

TEST(RouterTest, FirstMatchingRouteWinsAndPrefixComesInOrder) {
  Router router;
  router.Handle("a", "GET", "/x/{v}", answerWith("a"));
  router.Handle("b", "GET", "/x/y", answerWith("b"));
  router.HandlePrefix("/x/", answerWith("prefix"));
  router.Handle("c", "POST", "/x/z", answerWith("c"));
  runCases(router, {
      {"GET", "/x/y", 200, "a", "", {{"v", "y"}}},
      {"POST", "/x/y", 200, "prefix", "", {}},
      // The prefix route was added before "c", so it takes the request first.
      {"POST", "/x/z", 200, "prefix", "", {}},
      // Prefix routes make no trailing-slash redirect.
      {"GET", "/x", 404, "404 page not found\n", "", {}},
  });
  // A handler made before the router is shared still dispatches.
  http::Handler h = router.AsHandler();
  http::Request r = makeRequest("GET", "/x/q");
  http::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.body, "a");
}

TEST(RouterTest, AsHandlerKeepsSharedRouterAlive) {
  http::Handler h;
  {
    auto router = std::make_shared<Router>();
    router->Handle("a", "GET", "/a", answerWith("a"));
    h = router->AsHandler();
  }
  http::Request r = makeRequest("GET", "/a");
  http::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.body, "a");
}

TEST(BuildRouterTest, WrapsLoggedHandlersAndRedirectsBypassBoth) {
  std::vector<std::string> wrapped;
  std::vector<std::string> guarded;
  RouteWrapper wrap = [&](const Route& row, http::Handler logged) -> http::Handler {
    wrapped.push_back(row.Name + (row.Protected ? "+" : "-"));
    if (!row.Protected) return logged;
    return [&guarded, logged](http::ResponseWriter& w, http::Request& r) {
      guarded.push_back(r.target);
      logged(w, r);
    };
  };
  LogCapture log;
  auto router = BuildRouter(serverTable(), wrap);
  ASSERT_EQ(wrapped.size(), 28u);
  EXPECT_EQ(wrapped[0], "Info-");
  EXPECT_EQ(wrapped[7], "listagents+");

  serve(*router, "GET", "/agentadmin?x=1");
  serve(*router, "GET", "/info");
  serve(*router, "GET", "/agentadmin/");  // strict-slash redirect: no guard, no line
  serve(*router, "HEAD", "/");            // 405: no line
  EXPECT_EQ(guarded, std::vector<std::string>{"/agentadmin?x=1"});
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex line(R"(GET /agentadmin\?x=1 listagents [0-9.]+(ns|µs|ms|s))");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("GET /info Info ")) << lines[1];
}

TEST(LoggerTest, LineNamesMethodTargetRouteAndHandlerTime) {
  LogCapture log;
  http::Handler h = Logger(
      [](http::ResponseWriter& w, http::Request&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        w.writeHeader(204);
      },
      "Info");
  http::Request r = makeRequest("GET", "/info?a=%41");
  http::ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.status, 204);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The target as received (undecoded), and a time of at least the 3 ms slept, in ms.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(GET /info\?a=%41 Info ([0-9]+(\.[0-9]+)?)ms)"))) << lines[0];
  EXPECT_GE(std::stod(m[1]), 3.0);
}

TEST(IndexTest, GreetsInPlainText) {
  http::Request r = makeRequest("GET", "/rest/v1/");
  http::ResponseRecorder w;
  Index(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "Hello World!");
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace pv
