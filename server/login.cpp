// Logging in and out.
#include "server/login.h"

#include "common/base/process_log.h"
#include "server/access_control.h"
#include "server/forms.h"
#include "server/page_steps.h"

namespace pv::server {

// Serves the login page and turns accepted credentials into a session, which logout later marks as
// not authenticated. A GET only renders the page; another method has its form read and checked,
// and a refusal renders the same page again. Both handlers save the changed session first, then
// set Location and write the 302, since headers must be in place before the status goes out.
void login(http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(r);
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
  if (!validateCreds(username, form.Get("password"))) {
    RenderPage(w, *set, data);
    return;
  }
  Log("User " + username + " successfully logged on.");
  session.values["authenticated"] = true;
  session.values["username"] = username;
  session.values["role"] = std::int64_t{0};
  SaveSession(w, session);
  w.header().set("Location", "/");
  w.writeHeader(302);
}

void logout(http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(r);
  session.values["authenticated"] = false;
  session.values["username"] = std::string();
  SaveSession(w, session);
  w.header().set("Location", "/");
  w.writeHeader(302);
}

}  // namespace pv::server
