// The bearer-token check both programs apply to the Authorization header.
#pragma once

#include <optional>
#include <string_view>

namespace pv {

// The token the Authorization value presents by that rule (below): the second of exactly two
// pieces, trimmed; nullopt when the value does not cut into two.
std::optional<std::string_view> PresentedBearerToken(std::string_view authorization);

// Whether the Authorization value carries `token` as a bearer token: the value cut at every
// "Bearer" (letter case counts, anywhere in the value) must give exactly two pieces, the second,
// trimmed of white space, equal to the token (compared in constant time). An empty token never
// matches. Thread-safe.
bool BearerTokenMatches(std::string_view authorization, std::string_view token);

}  // namespace pv
