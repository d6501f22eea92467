// The answer to an address that no route knows: a page for people, plain text for scripts.
#pragma once

#include "common/http/http.h"
#include "server/context/server_context.h"

namespace pv::server {

// 404 with the styled page "pages/not_found.tmpl" (the menu as the session allows); addresses
// under "/rest/" and "/metrics", which scripts call, and a page whose templates cannot be read
// get the plain "404 page not found".
void NotFoundPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
