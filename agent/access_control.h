// The agent's access check: an internal user's basic credentials, the agent's bearer token, or
// one of the few open request targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http/http.h"

namespace pv::agent {

// Whether the Authorization value carries `authToken` as a bearer token: the value cut at every
// "Bearer" (letter case counts) must give exactly two pieces, the second, trimmed of white space,
// equal to the token (compared in constant time). An empty token never matches.
bool HasValidBearerToken(std::string_view authorization, std::string_view authToken);

// The bearer token of an Authorization value as HasValidBearerToken reads it (the trimmed
// second piece), or nullopt when the value is not cut into exactly two pieces.
std::optional<std::string_view> PresentedBearer(std::string_view authorization);

// Wraps `next` in the access check. It reads Config, so it may run on many threads at once.
// Refused requests get 401 "Unauthorized." and the log line "Unauthorized: <target>"; admitted
// requests log their target, then run `next`.
http::Handler basicAuthMiddleware(http::Handler next);

// The access check of the test-data route: as basicAuthMiddleware, and it also admits a
// test-data ticket made with the agent's AuthToken (common/secrets/test_data_ticket.h) presented
// as the bearer token, for the stream of the asked "seconds" (and the asked "streams" and "stream"
// for one of parallel streams), before its expiry, each stream once. A refused
// ticket also logs "Test data ticket refused: <reason>".
http::Handler testDataAuthMiddleware(http::Handler next);

}  // namespace pv::agent
