// The agent's route table: its rows, methods and protection.
#include "agent/routers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/http/static_files.h"
#include "common/testing/route_cases.h"

namespace pv::agent {
namespace {

using namespace pv::test;

TEST(AgentRoutes, RealTableAndSwaggerFolder) {
  auto files = std::filesystem::path(::testing::TempDir()) / "router_test_swagger";
  std::filesystem::create_directories(files);
  {
    std::ofstream(files / "notes.txt") << "notes";
  }
  // The real rows, each answering with its name, so the test sees which row a request reaches.
  Routes table = AgentRoutes();
  for (Route& route : table) route.HandlerFunc = answerWith(route.Name);
  auto router = BuildRouter(table, nullptr);
  router->HandlePrefix("/rest/", FileServer(files, "/rest"));
  LogCapture log;
  runCases(*router, {
      {"GET", "/", 200, "Index", "", {}},
      {"GET", "/favicon.ico", 200, "FavIcon", "", {}},
      {"POST", "/rest/v1/ping", 200, "TestPing", "", {}},
      {"POST", "/rest/v1/connect", 200, "TestConnect", "", {}},
      {"POST", "/rest/v1/speed", 200, "TestSpeedPost", "", {}},
      {"GET", "/rest/v1/speed/ref-1", 200, "TestSpeedGet", "", {{"Reference", "ref-1"}}},
      {"GET", "/rest/v1", 301, "", "/rest/v1/", {}},
      {"POST", "/info", 405, "", "", {}},
      // No table row, so the folder answers.
      {"GET", "/rest/notes.txt", 200, "notes", "", {}},
      {"GET", "/rest/v1/speed", 404, "404 page not found\n", "", {}},
  });
}

}  // namespace
}  // namespace pv::agent
