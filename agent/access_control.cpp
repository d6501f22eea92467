// The agent's access check.
#include "agent/access_control.h"

#include <array>

#include "agent/agent_config.h"
#include "common/secrets/basicauth.h"
#include "common/base/process_log.h"
#include "common/base/text.h"

namespace pv::agent {
namespace {

// Targets anyone may request, compared with the request target as sent (query included).
constexpr std::array<std::string_view, 4> kOpenTargets = {"/", "/rest", "/favicon.ico", "/info"};

bool isOpenTarget(std::string_view target) {
  for (std::string_view open : kOpenTargets)
    if (target == open) return true;
  return false;
}

}  // namespace

bool HasValidBearerToken(std::string_view authorization, std::string_view authToken) {
  constexpr std::string_view kBearer = "Bearer";
  size_t first = authorization.find(kBearer);
  if (first == std::string_view::npos) return false;
  std::string_view rest = authorization.substr(first + kBearer.size());
  if (rest.find(kBearer) != std::string_view::npos) return false;  // more than two pieces
  return !authToken.empty() && ConstantTimeEquals(TrimSpace(rest), authToken);
}

http::Handler basicAuthMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    http::BasicCredentials creds = http::BasicAuth(r);
    bool bearer = HasValidBearerToken(r.headers.get("Authorization"), Config.AuthToken);
    // The credentials are checked for every request, before the open targets and the token.
    static const std::vector<User> kNoUsers;
    bool userOk = validateCreds(Config.AuthType, Config.InternalUsers ? *Config.InternalUsers : kNoUsers,
                                creds.username, creds.password);
    if (!userOk && !isOpenTarget(r.target) && !bearer) {
      http::Error(w, "Unauthorized.", 401);
      Log("Unauthorized: " + r.target);
      return;
    }
    Log(r.target);
    next(w, r);
  };
}

}  // namespace pv::agent
