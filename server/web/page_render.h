// Page rendering: the common page data, the template set of each page (ctemplate, escaped by
// context) and the walk that turns any record in the kit's record form into template data.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "common/json/json.h"
#include "common/base/result.h"

namespace ctemplate {
class TemplateCache;
}

namespace pv::server {

// The data every page receives as its member `Pageinfo`.
struct pageInfo {
  std::string PageTitle;
  std::string PageID;  // the site section, used by the style sheet to mark the menu entry
  bool Authenticated = false;
  std::string Username;
  int RoleID = 0;
  std::string StatusMessage;
  std::string ErrorMessage;
};
constexpr auto jsonFields(const pageInfo*) {
  using S = pageInfo;
  return std::make_tuple(json::field("PageTitle", &S::PageTitle), json::field("PageID", &S::PageID),
                         json::field("Authenticated", &S::Authenticated), json::field("Username", &S::Username),
                         json::field("RoleID", &S::RoleID), json::field("StatusMessage", &S::StatusMessage),
                         json::field("ErrorMessage", &S::ErrorMessage));
}

enum class Page { Home, Login, UserList, ResetPassword, AddUser, AgentList, EditAgent, AddAgent, JobList, NewJob,
                  Grid, History, Schedules, NotFound, Alerts, AlertSettings };

// The page's fixed title and section; not authenticated, no user, role 0, no messages.
pageInfo InitialPageInfo(Page page);

// The page's own template file relative to the working folder, e.g. "pages/login.tmpl".
std::string PageTemplatePath(Page page);

// One loaded template set: "pages/base.tmpl" under the name "base" and the page's own file,
// which base includes with {{>PAGE}}. Each set has a cache of its own, so sets of concurrent
// requests share nothing. A default-constructed set holds nothing and renders empty.
struct PageTemplates {
  std::unique_ptr<ctemplate::TemplateCache> cache;
  std::string pageKey;  // the cache key of the page's own file

  PageTemplates();
  PageTemplates(PageTemplates&&) noexcept;
  PageTemplates& operator=(PageTemplates&&) noexcept;
  ~PageTemplates();
};

// Reads "pages/base.tmpl" and the page's file afresh from the working folder and parses both,
// each with {{%AUTOESCAPE context="HTML"}} put in front, so that every value is escaped for
// the place where it lands (files must not carry that pragma themselves). Fails, naming the
// file and the reason, when either file is missing, unreadable or does not parse.
// Thread-safe.
Result<PageTemplates> LoadPageTemplates(Page page);

// Template data made from a record (`jsonFields` gives the keys), the same in "base" and in
// the page's own file:
//   text and integer fields     {{Key}}; a text also shows {{#HasKey}} when not empty and
//                               {{#NoKey}} when empty
//   boolean fields              {{#Key}} when true, {{#NotKey}} when false
//   a record field              section {{#Key}} shown once, over the record's own fields
//   a list field                section {{#Key}} once per element (a list of texts or numbers
//                               gives {{Key}} inside it); {{#HasKey}} / {{#NoKey}} tell
//                               whether it has elements; a null list counts as empty
// Sections look values up in the sections around them when they lack one themselves.
// A value inside a URL path segment takes the modifier x-pathseg ({{Username:x-pathseg}}).
namespace detail {
std::string renderBase(const PageTemplates& set, const json::detail::TypeInfo* type, const void* data);
}

// Renders "base" over `data`. A failure while rendering is not reported: what was rendered
// up to it is returned. Thread-safe for distinct sets.
template <class Pagedata>
std::string RenderBase(const PageTemplates& set, const Pagedata& data) {
  return detail::renderBase(set, json::detail::typeOf<Pagedata>(), &data);
}

// Registers the modifier x-pathseg (percent-encodes every byte but the unreserved characters
// A-Z a-z 0-9 - . _ ~, so its output is safe in any context) and takes the template engine's
// own diagnostics off standard error, so that they reach the log only as part of a load error.
// Call once at start-up, before serving; later calls do nothing.
void RegisterTemplateModifiers();

}  // namespace pv::server
