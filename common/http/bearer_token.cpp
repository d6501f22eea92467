// The bearer cut rule.
#include "common/http/bearer_token.h"

#include "common/secrets/basicauth.h"

namespace pv {

// Cuts the header value at its one "Bearer" and compares the trimmed rest with the server's token.
// The result is a view into the caller's string and must not outlive it.
std::optional<std::string_view> PresentedBearerToken(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer", kSpace = " \t\n\v\f\r";
  size_t first = authorization.find(kBearer);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = authorization.substr(first + kBearer.size());
  if (rest.find(kBearer) != std::string_view::npos) return std::nullopt;  // more than two pieces
  size_t b = rest.find_first_not_of(kSpace);
  // For "Bearer   tok \t", b is 3 and the last kept index 5, giving length 3.
  return b == std::string_view::npos ? std::string_view() : rest.substr(b, rest.find_last_not_of(kSpace) - b + 1);
}

bool BearerTokenMatches(std::string_view authorization, std::string_view token) {
  std::optional<std::string_view> presented = PresentedBearerToken(authorization);
  // "Bearer" alone presents an empty view, which would equal an empty token.
  return presented && !token.empty() && ConstantTimeEquals(*presented, token);
}

}  // namespace pv
