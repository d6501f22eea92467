// The API token pages: a user's tokens (an administrator's page lists every user's), making one
// (shown once, in the answer that made it) and revoking one.
#pragma once

#include "common/http/http.h"
#include "server/context/server_context.h"

namespace pv::server {

// GET "/tokens": the caller's tokens with their scope, expiry and last use, and the form for a
// new one; an administrator sees and may revoke every user's tokens and make tokens for any user.
// Without a logged-in session: 403 with Location "/login".
void TokensPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// POST "/tokens/add": fields "name" (1 to 64 characters, no control characters), "scope"
// ("read", "run" or "admin"; never above the caller's role nor the token user's), "days" (1 to
// 365) and, for administrators, "user". A refusal is flashed ("Failed: …") with a redirect to
// "/tokens"; success answers the tokens page itself with the new token in clear, once (never
// through the session cookie, which is signed, not sealed), with Cache-Control no-store.
void TokenAdd(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// POST "/tokens/{id}/revoke": removes the token at once; its owner's or any for administrators.
void TokenRevoke(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
