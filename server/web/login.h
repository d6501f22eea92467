// The login and logout handlers.
#pragma once

#include <string_view>

#include "common/http/http.h"
#include "server/context/server_context.h"

namespace pv::server {

// What the login page says to wrong credentials (status 200, in its error message).
inline constexpr std::string_view kWrongLoginMessage = "Wrong user name or password.";

// GET and POST "/login": shows the login page; a POST with a configured user's "username" and
// "password" logs the browser in (a new session in ctx.sessions; session values authenticated,
// username, role 0) and redirects to "/"; wrong credentials show the page again with
// kWrongLoginMessage. A form body over 1 MiB gets 413.
void login(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET and POST "/logout": ends the browser's session in ctx.sessions, sets "authenticated" false
// and "username" empty, saves the session and redirects to "/".
void logout(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
