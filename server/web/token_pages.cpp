// The API token pages.
#include "server/web/token_pages.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/base/text.h"
#include "common/base/time_parts.h"
#include "server/config/roles.h"
#include "server/context/api_tokens.h"
#include "server/context/caller.h"
#include "server/web/forms.h"
#include "server/web/page_steps.h"

namespace pv::server {
namespace {

// Lists, makes and revokes API tokens. pageFor builds the page data both for the plain list and
// for the answer to a new token, and limits it to what the caller's role may see. TokenAdd checks
// the form first, then loads the template, and only then changes the configuration; TokenRevoke
// searches and removes in a single update. Checks that depend on the stored users run inside the
// Update callback, which passes its result out through captured variables. Refusals are flashed
// and redirect to the list, while a new token is shown by rendering the page directly.
constexpr const char* kTokens = "/tokens";
// Compared with size(), so it counts bytes. The refusal text in TokenAdd repeats the number.
constexpr std::size_t kMaxTokenName = 64;
// Used when the form leaves "days" empty, and handed to the page as DefaultDays.
constexpr int kDefaultDays = 90;

// Times are already text here, and there is no member for the token's hash, so the page data
// cannot carry it.
struct TokenRow {
  std::string ID;
  std::string Name;
  std::string User;
  std::string Scope;
  std::string Created;
  std::string Expires;
  std::string LastUsed;  // empty: never used
  bool Expired = false;
};
constexpr auto jsonFields(const TokenRow*) {
  using R = TokenRow;
  using json::field;
  return std::make_tuple(field("ID", &R::ID), field("Name", &R::Name), field("User", &R::User),
                         field("Scope", &R::Scope), field("Created", &R::Created), field("Expires", &R::Expires),
                         field("LastUsed", &R::LastUsed), field("Expired", &R::Expired));
}

struct ScopeOption {
  std::string Value;
  std::string Label;
};
constexpr auto jsonFields(const ScopeOption*) {
  return std::make_tuple(json::field("Value", &ScopeOption::Value), json::field("Label", &ScopeOption::Label));
}

struct TokensPagedata {
  pageInfo Pageinfo;
  std::vector<TokenRow> Rows;
  std::vector<ScopeOption> Scopes;  // the scopes the caller may give
  std::vector<std::string> Users;   // administrators: the users a token can be made for
  std::string Self;                 // the caller's own name, chosen first
  std::string NewToken;             // the token just made, in clear; only in the answer that made it
  std::string NewTokenName;
  std::int64_t DefaultDays = kDefaultDays;
};
constexpr auto jsonFields(const TokensPagedata*) {
  using S = TokensPagedata;
  using json::field;
  return std::make_tuple(field("Pageinfo", &S::Pageinfo), field("Rows", &S::Rows), field("Scopes", &S::Scopes),
                         field("Users", &S::Users), field("Self", &S::Self), field("NewToken", &S::NewToken),
                         field("NewTokenName", &S::NewTokenName), field("DefaultDays", &S::DefaultDays));
}

// "2026-12-19 08:40 UTC".
std::string timeText(std::int64_t seconds) {
  // tm_year counts from 1900 and tm_mon from 0, hence the additions below. Seconds are dropped: 0
  // gives "1970-01-01 00:00 UTC".
  std::tm tm = UtcTime(static_cast<std::time_t>(seconds));
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return text;
}

bool isAdmin(const Caller& c) { return RoleAllows(c.role, Role::Administrator); }

// The page for the caller: its own tokens, or every user's for an administrator.
TokensPagedata pageFor(ServerContext& ctx, const Caller& caller) {
  TokensPagedata data;
  data.Pageinfo = InitialPageInfo(Page::Tokens);
  data.Pageinfo.Authenticated = true;
  data.Pageinfo.Username = caller.user;
  FillRights(data.Pageinfo, caller.role);
  data.Self = caller.user;
  const std::int64_t now = NowSeconds(ctx);
  // Names and tokens are read from this one copy, so the rows and the list of users fit together.
  const Configuration cfg = ctx.config.Snapshot();
  for (const ServerUser& u : cfg.Users) {
    // The caller is left out because Self already names it. For a caller who is no administrator
    // the list stays empty, and the next line skips the other users' tokens.
    if (isAdmin(caller) && u.Username != caller.user) data.Users.push_back(u.Username);
    if (!isAdmin(caller) && u.Username != caller.user) continue;
    for (const ApiToken& t : u.Tokens) {
      // The last use is kept in two places, the stored token and ctx.tokenUse, and the later one
      // counts. If both are 0 the token was never used and the text stays empty.
      const std::int64_t last = std::max(t.LastUsed, ctx.tokenUse.LastUse(t.ID));
      data.Rows.push_back(TokenRow{t.ID, t.Name, u.Username, t.Scope, timeText(t.Created), timeText(t.Expires),
                                   last > 0 ? timeText(last) : "", t.Expires <= now});
    }
  }
  // Offers the scopes up to the caller's own role, so a viewer gets "read" alone and an
  // administrator gets the three of them. TokenAdd checks the scope again, since a form can send
  // any value.
  for (Role r : {Role::Viewer, Role::Operator, Role::Administrator}) {
    if (!RoleAllows(caller.role, r)) continue;
    // Indexed by RoleNumber, so the order must follow the numbers of the roles, administrator
    // first.
    static const char* kLabels[] = {"admin: everything the user may do", "run: read, run tests, manage schedules",
                                    "read: pages and exports only"};
    data.Scopes.push_back(ScopeOption{ScopeName(r), kLabels[RoleNumber(r)]});
  }
  return data;
}

// The lambda takes unsigned char so that bytes from 0x80 up, as in UTF-8 letters, are not negative
// and mistaken for control characters.
bool isUsableTokenName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxTokenName &&
         std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

void TokensPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  auto set = LoadLoggedInPage(w, session, Page::Tokens);
  if (!set) return;
  TokensPagedata data = pageFor(ctx, CallerOf(r));
  // The flash is taken before the session is saved, so the saved session no longer holds it.
  // Saving comes before rendering because the cookie is a header and must precede the body.
  TakeFlash(session, data.Pageinfo);
  SaveSession(ctx, w, session);
  RenderPage(w, *set, data);
}

void TokenAdd(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  Form form;
  if (!ReadFormOrAnswer(w, r, form)) return;
  const Caller caller = CallerOf(r);
  const std::string name = form.Get("name");
  std::string user = form.Get("user").empty() ? caller.user : form.Get("user");
  auto fail = [&](const std::string& message) { FlashAndRedirect(ctx, w, session, "Failed: " + message, kTokens); };
  if (!isUsableTokenName(name)) return fail("A token's name must be 1 to 64 characters, without control characters");
  // Reached only if the form names no user and the caller has no name either.
  if (user.empty()) return fail("Name the user the token is for");
  // Comes before the user is looked up, so the answer is the same whether or not that user exists.
  if (user != caller.user && !isAdmin(caller)) return fail("Only administrators make tokens for other users");
  const std::optional<Role> scope = ParseScope(form.Get("scope"));
  if (!scope) return fail("Invalid scope (read, run or admin)");
  if (!RoleAllows(caller.role, *scope)) return fail(std::string("Your role does not allow the scope ") + ScopeName(*scope));
  const std::string daysText = form.Get("days").empty() ? std::to_string(kDefaultDays) : form.Get("days");
  std::optional<std::int64_t> days = ParseDecimalInt(daysText);
  // The bounds also keep the product of days and 86400 below far from overflow.
  if (!days || *days < 1 || *days > kTokenMaxDays) return fail("A token expires after 1 to 365 days");

  // Loaded before the token is made: if it failed afterwards, a token would be stored whose text
  // nobody had seen.
  auto set = LoadPageOrAbort(w, Page::Tokens);
  if (!set.ok()) return;
  const std::string clear = NewApiTokenText();
  const std::int64_t now = NowSeconds(ctx);
  // The record gets the hash, not the text. Its ID stays empty until the update assigns one, and
  // the final 0 means never used. With 7 days it expires 604800 seconds after `now`.
  ApiToken token{"", name, ScopeName(*scope), HashApiToken(TokenHashKey(ctx.cryptKey), clear), now,
                 now + *days * 86400, 0};
  // Starts as kNoUser, so the early return for a missing owner needs no assignment.
  enum { kAdded, kNoUser, kAboveRole } outcome = kNoUser;
  Status saved = ctx.config.Update([&](Configuration& c) {
    // The loop runs on after a match, so the last user of that name gets the token.
    ServerUser* owner = nullptr;
    for (ServerUser& u : c.Users)
      if (u.Username == user) owner = &u;
    if (!owner) return false;
    // The caller's role was checked above; this checks the owner's. An administrator cannot make
    // an "admin" token for a viewer.
    if (!RoleAllows(RoleOrViewer(owner->Role), *scope)) {
      outcome = kAboveRole;
      return false;
    }
    // Chosen inside the update, from the same configuration that the token is added to.
    token.ID = NewTokenID(c);
    owner->Tokens.push_back(token);
    outcome = kAdded;
    return true;
  });
  // Tested before `outcome`, which already says kAdded if the callback succeeded but saving
  // failed.
  if (!saved.ok()) return fail(saved.message());
  if (outcome == kNoUser) return fail("Invalid User");
  if (outcome == kAboveRole) return fail("The scope " + token.Scope + " is above the role of " + user);
  RecordChange(ctx, r, "token.add", token.ID,
               "\"" + name + "\" for " + user + ", scope " + token.Scope + ", " + std::to_string(*days) + " days");
  // Built after the update, so the new token is among the rows.
  TokensPagedata data = pageFor(ctx, caller);
  data.NewToken = clear;
  data.NewTokenName = name;
  data.Pageinfo.StatusMessage = "Token \"" + name + "\" made";
  // Keeps the page with the clear token out of caches. Like the session cookie, it must be set
  // before the body is rendered.
  w.header().set("Cache-Control", "no-store");
  SaveSession(ctx, w, session);
  RenderPage(w, *set, data);
}

void TokenRevoke(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  const std::string id = r.vars["id"];
  const Caller caller = CallerOf(r);
  // `owner` doubles as the sign of success: it stays empty if no token was removed.
  std::string owner, name;
  Status saved = ctx.config.Update([&](Configuration& c) {
    for (ServerUser& u : c.Users) {
      if (u.Username != caller.user && !isAdmin(caller)) continue;
      auto it = std::find_if(u.Tokens.begin(), u.Tokens.end(), [&](const ApiToken& t) { return t.ID == id; });
      if (it == u.Tokens.end()) continue;
      // Owner and name are copied first, because erase invalidates `it`.
      owner = u.Username;
      name = it->Name;
      u.Tokens.erase(it);
      return true;
    }
    return false;
  });
  if (!saved.ok()) return FlashAndRedirect(ctx, w, session, "Failed: " + saved.message(), kTokens);
  // Another user's token looks like none to a caller who may not see it.
  if (owner.empty()) return FlashAndRedirect(ctx, w, session, "Failed: Invalid token", kTokens);
  RecordChange(ctx, r, "token.revoke", id, "\"" + name + "\" of " + owner);
  FlashAndRedirect(ctx, w, session, "Token \"" + name + "\" revoked", kTokens);
}

}  // namespace pv::server
