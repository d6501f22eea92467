// The audit page: the newest changes made through the server, for administrators.
#pragma once

#include "common/http/http.h"
#include "server/context/server_context.h"

namespace pv::server {

// GET "/audit": the newest kAuditPageRows entries of ctx.audit, newest first, with when, who,
// how they came in, what and which. Without a logged-in session: 403 with Location "/login".
void AuditPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

inline constexpr std::size_t kAuditPageRows = 200;

}  // namespace pv::server
