// The server's route table and the router built from it.
#pragma once

#include <memory>

#include "common/http/embedded_files.h"
#include "common/http/router.h"

namespace pv::server {

// The server's route table, in matching order.
Routes ServerRoutes();

// The router of the table (protected rows behind access control, every row behind the request
// log), followed by the built-in archive under "/rest/" and "/static/", neither logged nor
// guarded. `archive` must outlive the router.
std::shared_ptr<Router> NewRouter(const EmbeddedArchive& archive);

}  // namespace pv::server
