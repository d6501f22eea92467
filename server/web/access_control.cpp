// Server token at start-up and the access-control wrapper of protected routes.
#include "server/web/access_control.h"

#include <utility>

#include "common/secrets/basicauth.h"
#include "common/http/bearer_token.h"
#include "common/base/process_log.h"
#include "server/web/sessions.h"

namespace pv::server {

std::string MaskToken(std::string_view token) {
  if (token.empty()) return {};
  // Four characters of the token alphabet are four bytes; a non-ASCII token is cut whole.
  size_t keep = 0;
  for (size_t seen = 0; keep < token.size() && seen < 4; ++seen) {
    ++keep;
    while (keep < token.size() && (static_cast<unsigned char>(token[keep]) & 0xC0) == 0x80) ++keep;
  }
  return std::string(token.substr(0, keep)) + "…";
}

std::string OpenServerToken(const Configuration& cfg, std::string_view cryptKey) {
  auto clear = DecryptEncoded(cfg.PVServerToken, cryptKey);
  if (!clear.ok() && clear.error().kind == ErrorKind::kInvalid) {
    Trace("Unable to decode pvServerToken: " + clear.message());
    return {};
  }
  if (!clear.ok()) Log("Unable to decrypt pvServerToken:" + clear.message());
  std::string token = clear.ok() ? std::move(*clear) : std::string();
  Log("Auth Token: " + MaskToken(token));
  return token;
}

bool validateCreds(const ConfigStore& config, std::string_view username, std::string_view password) {
  // The hashes are copied out so that the lock is not held through a second of bcrypt.
  std::vector<User> matching = config.Read([&](const Configuration& c) {
    std::vector<User> out;
    for (const User& u : c.Users)
      if (u.Username == username) out.push_back(u);
    return out;
  });
  return pv::validateCreds(matching, username, password);
}

http::Handler basicAuthMiddleware(ServerContext& ctx, http::Handler next) {
  return [&ctx, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    bool tokenOk = BearerTokenMatches(r.headers.get("Authorization"), ctx.serverToken);
    Session session = GetSession(ctx, r);
    bool admitted = false;
    if (session.Bool("authenticated") && RenewSession(ctx, session)) {
      SaveSession(ctx, w, session);  // renews the cookie's time stamp and lifetime
      admitted = true;
    } else {
      http::BasicCredentials creds = http::BasicAuth(r);
      admitted = validateCreds(ctx.config, creds.username, creds.password) || tokenOk;
    }
    if (!admitted) {
      w.header().set("Location", "/login");
      w.writeHeader(302);
      return;
    }
    Log(r.target);
    next(w, r);
  };
}

}  // namespace pv::server
