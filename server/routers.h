// The server's route table and the router built from it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/http/embedded_files.h"
#include "common/http/router.h"
#include "server/context/server_context.h"

namespace pv::server {

// What a route needs of its caller: nothing (outside access control), or a role at least.
enum class RouteNeed { Open, Viewer, Operator, Administrator };

struct RouteAccess {
  const char* method;
  const char* pattern;
  RouteNeed need;
};

// The one table of the role each route needs, by method and pattern. Every row of ServerRoutes
// is named here (a test fails for one that is not); a protected row it misses needs the
// administrator.
const std::vector<RouteAccess>& RouteAccessTable();

// The need of the route `method` `pattern`; nullopt when the table does not name it.
std::optional<RouteNeed> NeedOf(std::string_view method, std::string_view pattern);

// The server's route table, in matching order; every handler reaches the server's state through
// `ctx`, which must outlive the table.
Routes ServerRoutes(ServerContext& ctx);

// The router of the table (protected rows behind access control, every row behind the request
// log, rows that change something refused when a browser sends them from another origin),
// followed by the built-in archive under "/rest/" and "/static/", neither logged nor guarded.
// Every answer of these carries the page headers (web/page_headers.h). `ctx` and `archive` must
// outlive the router.
std::shared_ptr<Router> NewRouter(ServerContext& ctx, const EmbeddedArchive& archive);

}  // namespace pv::server
