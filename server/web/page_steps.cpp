// The shared page steps and the home page.
#include "server/web/page_steps.h"

#include <vector>

#include "common/base/process_log.h"

namespace pv::server {

// Builds page answers from small steps that run in a fixed order: templates first, then the login
// check, then session data and flash messages, then rendering. A step that has already answered or
// aborted tells its caller to return at once. Flash messages live in the session's values, so they
// outlast the request only when the session is saved after the change.
Result<PageTemplates> LoadPageOrAbort(http::ResponseWriter& w, Page page) {
  auto set = LoadPageTemplates(page);
  if (!set.ok()) {
    Log("http: aborting the request: " + set.message());
    w.abort();
  }
  return set;
}

// Templates load before the login check, so a load failure aborts even for a visitor who isn't
// logged in. Either way the answer is finished and the caller must write nothing more.
std::optional<PageTemplates> LoadLoggedInPage(http::ResponseWriter& w, const Session& session, Page page) {
  auto set = LoadPageOrAbort(w, page);
  if (!set.ok()) return std::nullopt;
  if (!RequireLoggedIn(w, session)) return std::nullopt;
  return std::move(*set);
}

// Doesn't check the login itself; call it after RequireLoggedIn has returned true.
void FillFromSession(pageInfo& info, const Session& session) {
  info.Authenticated = true;
  info.Username = session.Text("username");
  info.RoleID = static_cast<int>(session.Int("role"));
  FillRights(info, RoleFromNumber(info.RoleID));
}

void FillRights(pageInfo& info, Role role) {
  info.CanRun = RoleAllows(role, Role::Operator);
  info.CanAdmin = RoleAllows(role, Role::Administrator);
  info.Role = RoleName(role);
}

bool RequireLoggedIn(http::ResponseWriter& w, const Session& session) {
  if (session.Bool("authenticated")) return true;
  // Like a redirect, with a short page linking to the target for browsers that stay on a 403.
  w.header().set("Location", "/login");
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(403);
  w.write("<a href=\"/login\">Forbidden</a>.\n");
  return false;
}

void AddFlash(Session& session, const std::string& message) {
  auto it = session.values.find(kFlashKey);
  // A value of another type under this key is replaced by a new list, so the std::get below can't
  // throw.
  if (it == session.values.end() || !std::holds_alternative<std::vector<std::string>>(it->second)) {
    session.values[kFlashKey] = std::vector<std::string>{message};
    return;
  }
  std::get<std::vector<std::string>>(it->second).push_back(message);
}

void TakeFlash(Session& session, pageInfo& info) {
  auto it = session.values.find(kFlashKey);
  if (it == session.values.end()) return;
  if (const auto* messages = std::get_if<std::vector<std::string>>(&it->second)) {
    // Later messages overwrite earlier ones: "Failed one", "s", "Failed two" leaves "s" as status
    // and "Failed two" as error.
    for (const std::string& m : *messages) {
      (m.find("Failed") != std::string::npos ? info.ErrorMessage : info.StatusMessage) = m;
    }
  }
  session.values.erase(it);
}

void FlashAndRedirect(const ServerContext& ctx, http::ResponseWriter& w, Session& session, const std::string& message,
                      const std::string& location) {
  AddFlash(session, message);
  // Saving sets the cookie header, so it has to come before writeHeader sends the headers.
  SaveSession(ctx, w, session);
  w.header().set("Location", location);
  w.writeHeader(302);
}

void HomePage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  Trace("Hello, you've requested: " + r.path);
  auto set = LoadPageOrAbort(w, Page::Home);
  if (!set.ok()) return;
  PlainPagedata data{InitialPageInfo(Page::Home)};
  if (session.Bool("authenticated")) {
    data.Pageinfo.Authenticated = true;
    data.Pageinfo.Username = session.Text("username");
    FillRights(data.Pageinfo, RoleFromNumber(session.Int("role")));
  }
  RenderPage(w, *set, data);
}

std::string ActingUser(const http::Request& r, const Session& session) {
  // Reads the name without checking a password, so the request must have been admitted before.
  if (session.Bool("authenticated")) return "";
  http::BasicCredentials creds = http::BasicAuth(r);
  return creds.ok ? creds.username : "";
}

}  // namespace pv::server
