// Server token at start-up and the access-control wrapper of protected routes.
#include "server/web/access_control.h"

#include <utility>

#include "common/secrets/basicauth.h"
#include "common/http/bearer_token.h"
#include "common/base/process_log.h"
#include "server/web/credential_check.h"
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
      // Without Basic credentials nothing is compared: a bearer token or a bare request costs no bcrypt.
      CredentialCheck check;
      if (creds.ok) check = CheckCredentials(ctx, ClientKey(r.remoteAddr), creds.username, creds.password);
      admitted = check.outcome == CredentialOutcome::kAccepted || tokenOk;
      if (!admitted && HeldBack(check)) {
        http::Error(w, HeldBackMessage(check), PrepareHeldBackAnswer(w, check));
        return;
      }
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
