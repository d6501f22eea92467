// The server's access control: the clear server token, and the wrapper that lets a protected
// route through by session, basic credentials or bearer token.
#pragma once

#include <string>
#include <string_view>

#include "common/http/http.h"
#include "server/server_config.h"

namespace pv::server {

// The server's bearer token in clear; empty when there is none or it cannot be opened. Set once
// by Init before serving, read-only afterwards.
extern std::string PVServerTokenClear;

// Opens the stored server token of `cfg` under `cryptKey` into PVServerTokenClear. A token that
// is not base64 prints "Unable to decode pvServerToken: <error>" on standard output and logs
// nothing else; one that does not decrypt logs "Unable to decrypt pvServerToken:<error>". Then
// logs "Auth Token: " with the first four characters of the clear token and "…" (the clear
// token is never logged; `pathvane -show-token` prints it). Start-up only.
void Init(const Configuration& cfg, std::string_view cryptKey);

// The masked form of a token for the log: its first four characters and "…"; "" stays "".
std::string MaskToken(std::string_view token);

// Checks basic credentials against the live users, under the configuration lock.
bool validateCreds(std::string_view username, std::string_view password);

// Guards a protected route: lets through a session whose "authenticated" is true (renewing its
// cookie), valid basic credentials of a configured user, or the server's bearer token; anything
// else gets 302 to "/login". An admitted request logs its target, then runs `next`. Thread-safe.
http::Handler basicAuthMiddleware(http::Handler next);

}  // namespace pv::server
