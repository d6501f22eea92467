// Server token at start-up and the access-control wrapper of protected routes.
#include "server/web/access_control.h"

#include <utility>

#include "common/secrets/basicauth.h"
#include "common/http/bearer_token.h"
#include "common/base/process_log.h"
#include "server/context/caller.h"
#include "server/web/credential_check.h"
#include "server/web/sessions.h"

namespace pv::server {

// Works out who is calling a guarded route and whether that caller's role is enough, and supplies
// the clear server token that one of those checks compares with. The wrapper tries identities in a
// fixed order, live session, Basic credentials, server token, API token, and the first that holds
// fills `caller`. Without a caller the request ends in a redirect, a 401 or a held-back answer;
// with too low a role it ends in 403. Only after both questions are settled is the caller noted in
// the request and the inner handler run.
std::string MaskToken(std::string_view token) {
  if (token.empty()) return {};
  // Four characters of the token alphabet are four bytes; a non-ASCII token is cut whole.
  size_t keep = 0;
  // The outer loop counts characters while the inner one carries `keep` past UTF-8 continuation
  // bytes (10xxxxxx), so the cut falls between characters: "ab" keeps 2 bytes, four two-byte
  // characters keep 8.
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

namespace {

std::string refusal(const Caller& c, Role need) {
  std::string who = c.user.empty() ? std::string("this caller") : c.user;
  return "Forbidden: this needs the " + std::string(RoleName(need)) + " role; " + who + " (" + c.via + ") has the " +
         RoleName(c.role) + " role.";
}

}  // namespace

http::Handler basicAuthMiddleware(ServerContext& ctx, Role need, http::Handler next) {
  // `ctx` is held by reference, so it must outlive the returned handler.
  return [&ctx, need, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string authorization = r.headers.get("Authorization");
    bool tokenOk = BearerTokenMatches(authorization, ctx.serverToken);
    Session session = GetSession(ctx, r);
    // Looked up for each request rather than taken from the session, so a changed role counts from
    // the next request. A user for whom no role is found gets the least: Viewer.
    auto roleOf = [&ctx](const std::string& user) {
      return ctx.config.Read([&](const Configuration& c) { return UserRole(c, user); }).value_or(Role::Viewer);
    };
    std::optional<Caller> caller;
    // The cookie's own claim is not enough: RenewSession must also find the session live. If it
    // does not, the request falls through to its Authorization header.
    if (session.Bool("authenticated") && RenewSession(ctx, session)) {
      SaveSession(ctx, w, session);  // renews the cookie's time stamp and lifetime
      caller = Caller{session.Text("username"), roleOf(session.Text("username")), "session"};
    } else {
      http::BasicCredentials creds = http::BasicAuth(r);
      // Without Basic credentials nothing is compared: a bearer token or a bare request costs no bcrypt.
      CredentialCheck check;
      if (creds.ok) check = CheckCredentials(ctx, ClientKey(r.remoteAddr), creds.username, creds.password);
      std::optional<std::string_view> presented = PresentedBearerToken(authorization);
      if (check.outcome == CredentialOutcome::kAccepted) {
        caller = Caller{creds.username, roleOf(creds.username), "basic"};
      } else if (tokenOk) {
        caller = Caller{"", Role::Administrator, "server token"};
      } else if (presented && presented->substr(0, kApiTokenPrefix.size()) == kApiTokenPrefix) {
        const std::int64_t now = NowSeconds(ctx);
        auto match = ctx.config.Read([&](const Configuration& c) {
          return FindApiToken(c, TokenHashKey(ctx.cryptKey), *presented, now);
        });
        if (match.ok()) {
          ctx.tokenUse.Note(match->token.ID, now);
          caller = Caller{match->username, match->role, "token " + match->token.ID + " (" + match->token.Name + ")"};
        } else if (!HeldBack(check)) {
          // A script with a token of its own is told why, rather than sent to the login page.
          w.header().set("WWW-Authenticate", "Bearer");
          http::Error(w, "Unauthorized: " + match.message(), 401);
          return;
        }
      }
      // Comes after the token branches, so a valid server or API token still passes while Basic
      // checks are held back.
      if (!caller && HeldBack(check)) {
        http::Error(w, HeldBackMessage(check), PrepareHeldBackAnswer(w, check));
        return;
      }
    }
    if (!caller) {
      w.header().set("Location", "/login");
      w.writeHeader(302);
      return;
    }
    if (!RoleAllows(caller->role, need)) {
      http::Error(w, refusal(*caller, need), 403);
      return;
    }
    // Has to precede `next`, which may read the caller from the request.
    NoteCaller(r, *caller);
    FlushTokenUse(ctx.tokenUse, ctx.config, NowSeconds(ctx));
    Log(r.target);
    next(w, r);
  };
}

http::Handler basicAuthMiddleware(ServerContext& ctx, http::Handler next) {
  return basicAuthMiddleware(ctx, Role::Administrator, std::move(next));
}

}  // namespace pv::server
