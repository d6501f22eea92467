// Logging in and out.
#include "server/web/login.h"

#include "common/base/process_log.h"
#include "server/web/access_control.h"
#include "server/web/forms.h"
#include "server/web/page_steps.h"

namespace pv::server {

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
  if (!validateCreds(ctx.config, username, form.Get("password"))) {
    data.Pageinfo.ErrorMessage = std::string(kWrongLoginMessage);
    RenderPage(w, *set, data);
    return;
  }
  Log("User " + username + " successfully logged on.");
  session.values["authenticated"] = true;
  session.values["username"] = username;
  session.values["role"] = std::int64_t{0};
  SaveSession(ctx, w, session);
  w.header().set("Location", "/");
  w.writeHeader(302);
}

void logout(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  session.values["authenticated"] = false;
  session.values["username"] = std::string();
  SaveSession(ctx, w, session);
  w.header().set("Location", "/");
  w.writeHeader(302);
}

}  // namespace pv::server
