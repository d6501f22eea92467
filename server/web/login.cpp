// Logging in and out.
#include "server/web/login.h"

#include "common/base/process_log.h"
#include "server/web/credential_check.h"
#include "server/web/forms.h"
#include "server/web/page_steps.h"

namespace pv::server {

// Logs a browser in or out by changing its session and redirecting to "/". A login post passes
// through form reading, the password check and the session login in that order, and the first step
// that fails ends the request. Both handlers save the session before writeHeader, because its
// cookie travels in the headers.
void login(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  Trace("Hello, you've requested: " + r.path);
  auto set = LoadPageOrAbort(w, Page::Login);
  if (!set.ok()) return;
  PlainPagedata data{InitialPageInfo(Page::Login)};
  if (r.method == "GET") {
    RenderPage(w, *set, data);
    return;
  }
  Form form;
  if (!ReadFormOrAnswer(w, r, form)) return;
  std::string username = form.Get("username");
  // Taken before the password check, which takes a second: a delete or reset of the user in that
  // second voids this login.
  const std::uint64_t epoch = ctx.sessions.UserEpoch(username);
  CredentialCheck check = CheckCredentials(ctx, ClientKey(r.remoteAddr), username, form.Get("password"));
  // Comes before the outcome test, so a held-back attempt is told to wait and not that its
  // password was wrong.
  if (HeldBack(check)) {
    data.Pageinfo.ErrorMessage = HeldBackMessage(check);
    RenderPage(w, *set, data, PrepareHeldBackAnswer(w, check));
    return;
  }
  // LogInSession runs only after accepted credentials; if it fails, the answer is the same as for
  // a wrong password.
  if (check.outcome != CredentialOutcome::kAccepted || !LogInSession(ctx, session, username, epoch)) {
    data.Pageinfo.ErrorMessage = std::string(kWrongLoginMessage);
    RenderPage(w, *set, data);
    return;
  }
  Log("User " + username + " successfully logged on.");
  SaveSession(ctx, w, session);
  w.header().set("Location", "/");
  w.writeHeader(302);
}

void logout(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  LogOutSession(ctx, session);
  SaveSession(ctx, w, session);
  w.header().set("Location", "/");
  w.writeHeader(302);
}

}  // namespace pv::server
