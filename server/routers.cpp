// The server's route table and router.
#include "server/routers.h"

#include "common/http/app_info.h"
#include "common/http/handlers.h"
#include "common/http/static_files.h"
#include "server/access_control.h"
#include "server/login.h"
#include "server/page_steps.h"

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
