// The agent's route table and router.
#include "agent/routers.h"

#include "agent/access_control.h"
#include "agent/agent_config.h"
#include "agent/agent_version.h"
#include "agent/reachability_tests.h"
#include "agent/speed_tests.h"
#include "common/http/app_info.h"
#include "common/http/handlers.h"
#include "common/http/static_files.h"

namespace pv::agent {

Routes AgentRoutes() {
  http::Handler info = AppInfo(ResultInfo{"Pathvane Agent", Config.Name, Config.Description, kVersion});
  return {
      {"Info", "GET", "/info", info},
      {"Index", "GET", "/", info},
      {"FavIcon", "GET", "/favicon.ico", FavIcon("./swagger/favicon.ico")},
      {"ApiIndex", "GET", "/rest/v1/", Index},
      {"TestPing", "POST", "/rest/v1/ping", TestPingPost},
      {"TestConnect", "POST", "/rest/v1/connect", TestConnectPost},
      {"TestSpeedGet", "GET", "/rest/v1/speed/{Reference}", TestSpeedGet},
      {"TestSpeedPost", "POST", "/rest/v1/speed", TestSpeedPost},
      {"TestData", "GET", "/rest/v1/testdata", TestData},
  };
}

std::shared_ptr<Router> NewRouter() {
  // The test-data row alone also admits the ticket of a speed test (access_control.h).
  auto router = BuildRouter(AgentRoutes(), [](const Route& row, http::Handler logged) {
    return row.Name == "TestData" ? testDataAuthMiddleware(std::move(logged)) : basicAuthMiddleware(std::move(logged));
  });
  router->HandlePrefix("/rest/", FileServer("./swagger", "/rest"));
  return router;
}

}  // namespace pv::agent
