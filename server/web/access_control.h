// The server's access control: opening the server token at start, and the wrapper that lets a
// protected route through by session, basic credentials or bearer token.
#pragma once

#include <string>
#include <string_view>

#include "common/http/http.h"
#include "server/config/roles.h"
#include "server/context/server_context.h"

namespace pv::server {

// The server's bearer token in clear: the stored token of `cfg` opened under `cryptKey`; empty
// when there is none or it cannot be opened. A token that is not base64 prints "Unable to decode
// pvServerToken: <error>" on standard output and logs nothing else; one that does not decrypt
// logs "Unable to decrypt pvServerToken:<error>". Then logs "Auth Token: " with the first four
// characters of the clear token and "…" (the clear token is never logged; `pathvane
// -show-token` prints it). Start-up only.
std::string OpenServerToken(const Configuration& cfg, std::string_view cryptKey);

// The masked form of a token for the log: its first four characters and "…"; "" stays "".
std::string MaskToken(std::string_view token);

// Guards a protected route: lets through a logged-in session that is live in ctx.sessions
// (restarting its idle time and renewing its cookie), valid basic credentials of a configured
// user, or the server's bearer token; anything else gets 302 to "/login". Basic credentials are
// checked only when the request carries them, through CheckCredentials: one held back answers 429
// or 503 with Retry-After and a short text (unless the bearer token is valid). An admitted request
// logs its target, then runs `next`. Thread-safe.
//
// Then the caller's role must allow `need`: the role of the session's or the Basic credentials'
// user as config.json holds it now, the administrator for the server token, and for an API token
// ("Bearer pvt_…") its scope under its user's role. A refused role answers 403 with a text that
// names the role needed and the caller's; an unknown, revoked or expired API token answers 401
// with the reason. The caller is noted in the request (server/context/caller.h), and the last
// use of an API token remembered.
http::Handler basicAuthMiddleware(ServerContext& ctx, Role need, http::Handler next);

// As above for a route that needs the administrator.
http::Handler basicAuthMiddleware(ServerContext& ctx, http::Handler next);

}  // namespace pv::server
