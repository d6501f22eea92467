// The user administration pages.
#include "server/web/user_admin.h"

#include <algorithm>
#include <optional>

#include "common/base/process_log.h"
#include "common/json/records.h"
#include "common/secrets/basicauth.h"
#include "server/web/forms.h"
#include "server/web/page_steps.h"
#include "server/config/server_config.h"

namespace pv::server {
namespace {

constexpr const char* kUserList = "/useradmin";
constexpr int kBcryptCost = 14;

struct UserListPagedata {
  pageInfo Pageinfo;
  std::vector<User> Rows;
};
constexpr auto jsonFields(const UserListPagedata*) {
  using S = UserListPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Rows", &S::Rows));
}

struct UserPagedata {
  pageInfo Pageinfo;
  User Userinfo;
};
constexpr auto jsonFields(const UserPagedata*) {
  using S = UserPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Userinfo", &S::Userinfo));
}

// The position of the last user whose name is `name` byte for byte.
std::optional<size_t> findUser(const Configuration& cfg, const std::string& name) {
  std::optional<size_t> found;
  for (size_t i = 0; i < cfg.Users.size(); ++i)
    if (cfg.Users[i].Username == name) found = i;
  return found;
}

std::optional<User> findUserCopy(const ConfigStore& config, const std::string& name) {
  return config.Read([&](const Configuration& c) -> std::optional<User> {
    auto i = findUser(c, name);
    if (!i) return std::nullopt;
    return c.Users[*i];
  });
}

std::string resetPath(const std::string& name) { return "/useradmin/" + http::PercentEncode(name) + "/reset"; }

// The stored form of a new password; nullopt when bcrypt fails (the caller flashes).
std::optional<std::string> hashedPassword(const std::string& password) {
  auto hash = HashPassword(password, kBcryptCost);
  if (!hash.ok()) return std::nullopt;
  return std::string(kHashMarker) + *hash;
}

constexpr const char* kHashFailed = "Failed: Unable to generate hash of provided password.";
constexpr const char* kMismatch = "Failed: Passwords do not match";
constexpr const char* kInvalidUser = "Failed: Invalid User";
constexpr const char* kBadName =
    "Failed: Invalid Username (a name must not be empty, be \".\" or \"..\", or hold \"/\", \"\\\" or a control "
    "character)";
constexpr const char* kEmptyPassword = "Failed: The password must not be empty";

// A name the user pages can address: its reset and delete links carry it as one path segment.
bool isUsableName(std::string_view name) {
  const bool control = std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
         !control;
}

// Renders a form page whose page-specific member is a user record.
void renderUserForm(const ServerContext& ctx, http::ResponseWriter& w, Session& session, const PageTemplates& set,
                    Page page, User user) {
  UserPagedata data{InitialPageInfo(page), std::move(user)};
  FinishLoggedInPage(ctx, w, session, set, data);
}

}  // namespace

void listUsers(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  auto set = LoadLoggedInPage(w, session, Page::UserList);
  if (!set) return;
  UserListPagedata data{InitialPageInfo(Page::UserList), {}};
  data.Rows = ctx.config.Read([](const Configuration& c) { return c.Users; });
  FinishLoggedInPage(ctx, w, session, *set, data);
}

void userAdd(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  if (r.method == "GET") {
    auto set = LoadLoggedInPage(w, session, Page::AddUser);
    if (!set) return;
    renderUserForm(ctx, w, session, *set, Page::AddUser, User{});
    return;
  }
  Form form;
  if (!ReadFormOrAnswer(w, r, form)) return;
  const std::string username = form.Get("username");
  const std::string newpwd1 = form.Get("newpwd1");
  auto taken = [&] { return ctx.config.Read([&](const Configuration& c) { return findUser(c, username).has_value(); }); };
  if (taken()) return FlashAndRedirect(ctx, w, session, "Failed: Invalid Username", kUserList);
  if (!isUsableName(username)) return FlashAndRedirect(ctx, w, session, kBadName, "/useradmin/add");
  if (newpwd1 != form.Get("newpwd2")) return FlashAndRedirect(ctx, w, session, kMismatch, "/useradmin/add");
  if (newpwd1.empty()) return FlashAndRedirect(ctx, w, session, kEmptyPassword, "/useradmin/add");
  // bcrypt takes about a second: the lock is not held meanwhile, so the name is checked again
  // under the holding that appends it.
  auto stored = hashedPassword(newpwd1);
  if (!stored) return FlashAndRedirect(ctx, w, session, kHashFailed, "/useradmin/add");
  bool added = false;
  Status saved = ctx.config.Update([&](Configuration& c) {
    if (findUser(c, username)) return false;
    c.Users.push_back(User{username, *stored});
    added = true;
    return true;
  });
  if (!saved.ok()) return FlashAndRedirect(ctx, w, session, "Failed: " + saved.message(), "/useradmin/add");
  if (!added) return FlashAndRedirect(ctx, w, session, "Failed: Invalid Username", kUserList);
  Log("New user " + username + " created by " + ActingUser(r, session));
  FlashAndRedirect(ctx, w, session, "New user added", kUserList);
}

void resetPassword(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  const std::string name = r.vars["username"];
  if (r.method == "GET") {
    auto set = LoadLoggedInPage(w, session, Page::ResetPassword);
    if (!set) return;
    std::optional<User> user = findUserCopy(ctx.config, name);
    if (!user) return FlashAndRedirect(ctx, w, session, kInvalidUser, kUserList);
    renderUserForm(ctx, w, session, *set, Page::ResetPassword, std::move(*user));
    return;
  }
  Form form;
  if (!ReadFormOrAnswer(w, r, form)) return;
  if (!findUserCopy(ctx.config, name)) return FlashAndRedirect(ctx, w, session, kInvalidUser, kUserList);
  const std::string newpwd1 = form.Get("newpwd1");
  if (newpwd1 != form.Get("newpwd2")) return FlashAndRedirect(ctx, w, session, kMismatch, resetPath(name));
  if (newpwd1.empty()) return FlashAndRedirect(ctx, w, session, kEmptyPassword, resetPath(name));
  auto stored = hashedPassword(newpwd1);
  if (!stored) return FlashAndRedirect(ctx, w, session, kHashFailed, resetPath(name));
  bool reset = false;
  Status saved = ctx.config.Update([&](Configuration& c) {
    auto i = findUser(c, name);
    if (!i) return false;  // deleted while the hash was made
    c.Users[*i].Password = *stored;
    reset = true;
    return true;
  });
  if (!saved.ok()) return FlashAndRedirect(ctx, w, session, "Failed: " + saved.message(), resetPath(name));
  if (!reset) return FlashAndRedirect(ctx, w, session, kInvalidUser, kUserList);
  // A new password ends every session logged in with the old one. A browser that reset its own
  // user's password has just shown it may: it goes on in a new session.
  ctx.sessions.EndUser(name);
  if (session.Bool("authenticated") && session.Text("username") == name) LogInSession(ctx, session, name);
  Log("Password reset for " + name + " requested by " + ActingUser(r, session));
  FlashAndRedirect(ctx, w, session, "Successfully reset password", kUserList);
}

void userDel(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  const std::string name = r.vars["username"];
  const std::string acting = ActingUser(r, session);
  enum { kDeleted, kMissing, kOwn } outcome = kMissing;
  Status saved = ctx.config.Update([&](Configuration& c) {
    auto i = findUser(c, name);
    if (!i) return false;
    if (name == acting) {
      outcome = kOwn;
      return false;
    }
    c.Users.erase(c.Users.begin() + static_cast<std::ptrdiff_t>(*i));
    outcome = kDeleted;
    return true;
  });
  if (!saved.ok()) return FlashAndRedirect(ctx, w, session, "Failed: " + saved.message(), kUserList);
  if (outcome == kMissing) return FlashAndRedirect(ctx, w, session, kInvalidUser, kUserList);
  if (outcome == kOwn) return FlashAndRedirect(ctx, w, session, "Failed: Cannot delete own user", kUserList);
  ctx.sessions.EndUser(name);
  Log("User " + name + " deleted by " + acting);
  FlashAndRedirect(ctx, w, session, "Successfully deleted " + name, kUserList);
}

}  // namespace pv::server
