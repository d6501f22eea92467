// The steps every page handler shares: loading its templates (or aborting the request), the
// page data from the session, the list-page rule, flash messages and rendering.
#pragma once

#include <optional>
#include <string>

#include "common/http/http.h"
#include "common/base/result.h"
#include "server/config/roles.h"
#include "server/web/page_render.h"
#include "server/web/sessions.h"

namespace pv::server {

// The session value that holds the queued flash messages, oldest first.
inline constexpr const char* kFlashKey = "_flash";

// Loads the page's templates with "pages/base.tmpl". When that fails the failure is logged and
// the request aborted (connection closed, no answer); the caller then returns at once.
Result<PageTemplates> LoadPageOrAbort(http::ResponseWriter& w, Page page);

// Loads the page's templates and applies the list-page rule; nullopt when either answered, and
// the caller then returns at once.
std::optional<PageTemplates> LoadLoggedInPage(http::ResponseWriter& w, const Session& session, Page page);

// Marks the page as seen by a logged-in user: Authenticated, Username and RoleID from the session.
void FillFromSession(pageInfo& info, const Session& session);

// The rights the page offers (CanRun, CanAdmin, Role) for a user of `role`.
void FillRights(pageInfo& info, Role role);

// The list-page rule: unless the session's "authenticated" is true, answers 403 with Location
// "/login" and a short HTML body linking to it, and returns false.
bool RequireLoggedIn(http::ResponseWriter& w, const Session& session);

// Appends a message to the session's flash list (created when missing).
void AddFlash(Session& session, const std::string& message);

// The flash step: removes the flash list from the session; the last message containing
// "Failed" becomes ErrorMessage, the last other one StatusMessage.
void TakeFlash(Session& session, pageInfo& info);

// Queues `message`, saves the session into the answer and redirects (302) to `location`, which
// the caller has built with its path segments percent-encoded.
void FlashAndRedirect(const ServerContext& ctx, http::ResponseWriter& w, Session& session, const std::string& message,
                      const std::string& location);

// Renders "base" with `data` as an HTML answer with `status` (200 unless a page says otherwise).
template <class Pagedata>
void RenderPage(http::ResponseWriter& w, const PageTemplates& set, const Pagedata& data, int status = 200) {
  std::string html = RenderBase(set, data);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  w.write(html);
}

// The last steps of a logged-in user's page: the session's user and flash messages into the
// page data, the session saved into the answer, and the page rendered.
template <class Pagedata>
void FinishLoggedInPage(const ServerContext& ctx, http::ResponseWriter& w, Session& session, const PageTemplates& set,
                        Pagedata& data) {
  FillFromSession(data.Pageinfo, session);
  TakeFlash(session, data.Pageinfo);
  SaveSession(ctx, w, session);
  RenderPage(w, set, data);
}

// The data of pages with no members of their own (home, login): the common page data alone.
struct PlainPagedata {
  pageInfo Pageinfo;
};
constexpr auto jsonFields(const PlainPagedata*) {
  return std::make_tuple(json::field("Pageinfo", &PlainPagedata::Pageinfo));
}

// GET "/": the home page, for visitors and logged-in users alike. Prints the request path to
// standard output; does not save the session.
void HomePage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);


// The acting user named in audit lines: the user name of the request's Basic credentials when
// those admitted the request, "" otherwise. A request admitted by its logged-in session never
// had its Basic credentials checked, so they name nobody.
std::string ActingUser(const http::Request& r, const Session& session);

}  // namespace pv::server
