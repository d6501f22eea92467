// The user administration pages.
#include "server/web/user_admin.h"

#include <algorithm>
#include <optional>

#include "common/base/process_log.h"
#include "common/json/records.h"
#include "common/secrets/basicauth.h"
#include "server/web/forms.h"
#include "server/web/page_steps.h"
#include "server/config/roles.h"
#include "server/config/server_config.h"
#include "server/context/caller.h"

namespace pv::server {
namespace {

// Lists users, adds and deletes them, and changes their passwords and roles. The handlers that
// change something check the form, do their slow work, and then look the user up again inside a
// ConfigStore update, since the configuration may have changed in between. The callback reports
// through a captured flag or outcome, and the handler turns that into a flash and a redirect. Once
// a password, role or deletion is saved, the sessions of that user are ended. Looking up by name
// goes through findUser, so the handlers agree on which entry a repeated name means.
constexpr const char* kUserList = "/useradmin";
// bcrypt does 2^14 = 16384 rounds at this cost, and each step up doubles the time that adding a
// user or resetting a password takes.
constexpr int kBcryptCost = 14;

// One row of the user list: the original members, then the role and what the page offers.
struct UserRow {
  std::string Username;
  // The stored form, not a clear password.
  std::string Password;
  std::string Role;  // the role's name ("administrator" for a user stored without one)
  // One of the three is set, from the same role as the name above, so the page can branch without
  // comparing names.
  bool IsAdministrator = false, IsOperator = false, IsViewer = false;
  bool CanAdmin = false;  // the viewer of the page may change this user
  std::int64_t TokenCount = 0;
};
constexpr auto jsonFields(const UserRow*) {
  using R = UserRow;
  using json::field;
  return std::make_tuple(field("Username", &R::Username), field("Password", &R::Password), field("Role", &R::Role),
                         field("IsAdministrator", &R::IsAdministrator), field("IsOperator", &R::IsOperator),
                         field("IsViewer", &R::IsViewer), field("CanAdmin", &R::CanAdmin),
                         field("TokenCount", &R::TokenCount));
}

struct UserListPagedata {
  pageInfo Pageinfo;
  std::vector<UserRow> Rows;
};
constexpr auto jsonFields(const UserListPagedata*) {
  using S = UserListPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Rows", &S::Rows));
}

// Shared by two forms: adding starts from an empty user, resetting from a copy of the stored one.
struct UserPagedata {
  pageInfo Pageinfo;
  ServerUser Userinfo;
};
constexpr auto jsonFields(const UserPagedata*) {
  using S = UserPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Userinfo", &S::Userinfo));
}

// The position of the last user whose name is `name` byte for byte.
std::optional<size_t> findUser(const Configuration& cfg, const std::string& name) {
  // The loop does not stop at the first match. With the same name at positions 0 and 3 the result
  // is 3.
  std::optional<size_t> found;
  for (size_t i = 0; i < cfg.Users.size(); ++i)
    if (cfg.Users[i].Username == name) found = i;
  return found;
}

// Returns a copy, so the caller holds no reference into the configuration once Read is over.
std::optional<ServerUser> findUserCopy(const ConfigStore& config, const std::string& name) {
  return config.Read([&](const Configuration& c) -> std::optional<ServerUser> {
    auto i = findUser(c, name);
    if (!i) return std::nullopt;
    return c.Users[*i];
  });
}

// Encoding keeps the name a single path segment in the redirect, whatever characters it holds.
std::string resetPath(const std::string& name) { return "/useradmin/" + http::PercentEncode(name) + "/reset"; }

// The stored form of a new password; nullopt when bcrypt fails (the caller flashes).
std::optional<std::string> hashedPassword(const std::string& password) {
  auto hash = HashPassword(password, kBcryptCost);
  if (!hash.ok()) return std::nullopt;
  // The marker in front tells a stored hash from other text in the password member.
  return std::string(kHashMarker) + *hash;
}

constexpr const char* kHashFailed = "Failed: Unable to generate hash of provided password.";
constexpr const char* kMismatch = "Failed: Passwords do not match";
constexpr const char* kInvalidUser = "Failed: Invalid User";
constexpr const char* kBadName =
    "Failed: Invalid Username (a name must not be empty, be \".\" or \"..\", or hold \"/\", \"\\\" or a control "
    "character)";
constexpr const char* kEmptyPassword = "Failed: The password must not be empty";
constexpr const char* kBadRole = "Failed: Invalid role (administrator, operator or viewer)";
constexpr const char* kLastAdminMessage =
    "Failed: This is the last administrator; make another user an administrator first";

// Whether the user at `i` is the only administrator left (the last user of its name counts, as
// logins find it).
bool isLastAdministrator(const Configuration& c, size_t i) {
  // A user who is no administrator can be deleted or changed without reducing their number.
  if (RoleOrViewer(c.Users[i].Role) != Role::Administrator) return false;
  // Counts administrators under other names only; a second entry with the same name is not another
  // person who could log in. With ann as administrator and vic as viewer, the count for ann is 0
  // and the result is true.
  std::size_t others = 0;
  for (size_t j = 0; j < c.Users.size(); ++j)
    if (j != i && c.Users[j].Username != c.Users[i].Username && RoleOrViewer(c.Users[j].Role) == Role::Administrator)
      ++others;
  return others == 0;
}

// A name the user pages can address: its reset and delete links carry it as one path segment.
bool isUsableName(std::string_view name) {
  // Unsigned char keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and so as
  // control characters.
  const bool control = std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  // Browsers resolve "." and ".." as path steps, so "/useradmin/../reset" would become "/reset"; a
  // slash or backslash could split the name into two segments.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
         !control;
}

// Renders a form page whose page-specific member is a user record.
void renderUserForm(const ServerContext& ctx, http::ResponseWriter& w, Session& session, const PageTemplates& set,
                    Page page, ServerUser user) {
  UserPagedata data{InitialPageInfo(page), std::move(user)};
  FinishLoggedInPage(ctx, w, session, set, data);
}

}  // namespace

void listUsers(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  auto set = LoadLoggedInPage(w, session, Page::UserList);
  // Empty means the request has already been answered, so nothing more may be written.
  if (!set) return;
  UserListPagedata data{InitialPageInfo(Page::UserList), {}};
  // Depends on who views the page, not on the row, so it is worked out once for the whole list.
  const bool admin = RoleAllows(CallerOf(r).role, Role::Administrator);
  // Read returns a copy of the users, so the rows are built without holding the configuration.
  for (const ServerUser& u : ctx.config.Read([](const Configuration& c) { return c.Users; })) {
    // Name and flags both come from this value and not from the stored text, so they cannot
    // disagree.
    const Role role = RoleOrViewer(u.Role);
    data.Rows.push_back(UserRow{u.Username, u.Password, RoleName(role), role == Role::Administrator,
                                role == Role::Operator, role == Role::Viewer, admin,
                                static_cast<std::int64_t>(u.Tokens.size())});
  }
  FinishLoggedInPage(ctx, w, session, *set, data);
}

void userAdd(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  if (r.method == "GET") {
    auto set = LoadLoggedInPage(w, session, Page::AddUser);
    if (!set) return;
    renderUserForm(ctx, w, session, *set, Page::AddUser, ServerUser{});
    return;
  }
  Form form;
  if (!ReadFormOrAnswer(w, r, form)) return;
  const std::string username = form.Get("username");
  const std::string newpwd1 = form.Get("newpwd1");
  // A form without the field (a script of before roles) adds an administrator, as it always did.
  const std::string roleField = form.fields.count("role") ? form.Get("role") : "administrator";
  auto taken = [&] { return ctx.config.Read([&](const Configuration& c) { return findUser(c, username).has_value(); }); };
  // An early answer that spares the slow hash; the check that decides is the one inside the
  // update.
  if (taken()) return FlashAndRedirect(ctx, w, session, "Failed: Invalid Username", kUserList);
  if (!isUsableName(username)) return FlashAndRedirect(ctx, w, session, kBadName, "/useradmin/add");
  if (newpwd1 != form.Get("newpwd2")) return FlashAndRedirect(ctx, w, session, kMismatch, "/useradmin/add");
  if (newpwd1.empty()) return FlashAndRedirect(ctx, w, session, kEmptyPassword, "/useradmin/add");
  // An empty field never reaches ParseRole and is refused like an unknown role.
  std::optional<Role> role = roleField.empty() ? std::nullopt : ParseRole(roleField);
  if (!role) return FlashAndRedirect(ctx, w, session, kBadRole, "/useradmin/add");
  // bcrypt takes about a second: the lock is not held meanwhile, so the name is checked again
  // under the holding that appends it.
  auto stored = hashedPassword(newpwd1);
  if (!stored) return FlashAndRedirect(ctx, w, session, kHashFailed, "/useradmin/add");
  // Needed beside `saved`, which is also ok when the callback declines and returns false.
  bool added = false;
  Status saved = ctx.config.Update([&](Configuration& c) {
    // Another request may have added the same name while this one was hashing.
    if (findUser(c, username)) return false;
    c.Users.push_back(ServerUser{username, *stored, RoleName(*role)});
    added = true;
    return true;
  });
  if (!saved.ok()) return FlashAndRedirect(ctx, w, session, "Failed: " + saved.message(), "/useradmin/add");
  if (!added) return FlashAndRedirect(ctx, w, session, "Failed: Invalid Username", kUserList);
  // Logged and recorded only now, when the user is known to be saved.
  Log("New user " + username + " created by " + ActingUser(r, session));
  RecordChange(ctx, r, "user.add", username, std::string("role ") + RoleName(*role));
  FlashAndRedirect(ctx, w, session, "New user added", kUserList);
}

void resetPassword(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  const std::string name = r.vars["username"];
  if (r.method == "GET") {
    auto set = LoadLoggedInPage(w, session, Page::ResetPassword);
    if (!set) return;
    std::optional<ServerUser> user = findUserCopy(ctx.config, name);
    // The link may be older than the deletion of its user.
    if (!user) return FlashAndRedirect(ctx, w, session, kInvalidUser, kUserList);
    renderUserForm(ctx, w, session, *set, Page::ResetPassword, std::move(*user));
    return;
  }
  Form form;
  if (!ReadFormOrAnswer(w, r, form)) return;
  // Checked before hashing, so a missing user costs no bcrypt run, and again inside the update.
  if (!findUserCopy(ctx.config, name)) return FlashAndRedirect(ctx, w, session, kInvalidUser, kUserList);
  const std::string newpwd1 = form.Get("newpwd1");
  if (newpwd1 != form.Get("newpwd2")) return FlashAndRedirect(ctx, w, session, kMismatch, resetPath(name));
  if (newpwd1.empty()) return FlashAndRedirect(ctx, w, session, kEmptyPassword, resetPath(name));
  auto stored = hashedPassword(newpwd1);
  if (!stored) return FlashAndRedirect(ctx, w, session, kHashFailed, resetPath(name));
  bool reset = false;
  Status saved = ctx.config.Update([&](Configuration& c) {
    // Looked up afresh, because positions may have shifted since the first check.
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
  // Must follow EndUser, which would otherwise end the new session too. An administrator resetting
  // another user's password keeps the present session, as the names differ.
  if (session.Bool("authenticated") && session.Text("username") == name) LogInSession(ctx, session, name);
  Log("Password reset for " + name + " requested by " + ActingUser(r, session));
  RecordChange(ctx, r, "user.password", name);
  FlashAndRedirect(ctx, w, session, "Successfully reset password", kUserList);
}

void userDel(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  const std::string name = r.vars["username"];
  // Fetched once, so that the check against deleting oneself and the log line use the same name.
  const std::string acting = ActingUser(r, session);
  // Starts as kMissing, the result if the callback finds no such user.
  enum { kDeleted, kMissing, kOwn, kLastAdmin } outcome = kMissing;
  Status saved = ctx.config.Update([&](Configuration& c) {
    auto i = findUser(c, name);
    if (!i) return false;
    // Compares with the name the request acts under; this refusal comes before the one about the
    // last administrator.
    if (name == acting) {
      outcome = kOwn;
      return false;
    }
    // Decided inside the update that deletes. If two administrators delete each other at the same
    // moment, the second callback finds only one left and refuses.
    if (isLastAdministrator(c, *i)) {
      outcome = kLastAdmin;
      return false;
    }
    // Removes the one entry findUser chose; an earlier entry with the same name would remain.
    c.Users.erase(c.Users.begin() + static_cast<std::ptrdiff_t>(*i));
    outcome = kDeleted;
    return true;
  });
  // Comes before the outcomes, since kDeleted is already set when only the saving failed.
  if (!saved.ok()) return FlashAndRedirect(ctx, w, session, "Failed: " + saved.message(), kUserList);
  if (outcome == kMissing) return FlashAndRedirect(ctx, w, session, kInvalidUser, kUserList);
  if (outcome == kOwn) return FlashAndRedirect(ctx, w, session, "Failed: Cannot delete own user", kUserList);
  if (outcome == kLastAdmin) return FlashAndRedirect(ctx, w, session, kLastAdminMessage, kUserList);
  // Without this, a browser still logged in as the deleted user would keep its session.
  ctx.sessions.EndUser(name);
  Log("User " + name + " deleted by " + acting);
  RecordChange(ctx, r, "user.delete", name);
  FlashAndRedirect(ctx, w, session, "Successfully deleted " + name, kUserList);
}

void userRole(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  const std::string name = r.vars["username"];
  Form form;
  if (!ReadFormOrAnswer(w, r, form)) return;
  std::optional<Role> role = ParseRole(form.Get("role"));
  // The empty text is refused separately, whatever ParseRole makes of it. From here on `role`
  // holds a value.
  if (!role || form.Get("role").empty()) return FlashAndRedirect(ctx, w, session, kBadRole, kUserList);
  enum { kChanged, kSame, kMissing, kLastAdmin } outcome = kMissing;
  // Filled inside the update, so the message and the audit record name the role that was really
  // replaced.
  std::string before;
  Status saved = ctx.config.Update([&](Configuration& c) {
    auto i = findUser(c, name);
    if (!i) return false;
    before = RoleName(RoleOrViewer(c.Users[*i].Role));
    // Compares the stored text, not the role it stands for: a user stored with an empty role gets
    // the name written even if the role in effect stays the same.
    if (c.Users[*i].Role == RoleName(*role)) {
      outcome = kSame;
      return false;
    }
    // Only taking the administrator role away can leave the server without one, so setting that
    // role skips the check.
    if (*role != Role::Administrator && isLastAdministrator(c, *i)) {
      outcome = kLastAdmin;
      return false;
    }
    c.Users[*i].Role = RoleName(*role);
    outcome = kChanged;
    return true;
  });
  if (!saved.ok()) return FlashAndRedirect(ctx, w, session, "Failed: " + saved.message(), kUserList);
  if (outcome == kMissing) return FlashAndRedirect(ctx, w, session, kInvalidUser, kUserList);
  if (outcome == kLastAdmin) return FlashAndRedirect(ctx, w, session, kLastAdminMessage, kUserList);
  // Nothing was changed, so the user's sessions are left running and no change is recorded.
  if (outcome == kSame) return FlashAndRedirect(ctx, w, session, name + " already has the role " + before, kUserList);
  // Sessions carry the role they were opened with: the user logs in again with the new one.
  ctx.sessions.EndUser(name);
  // Reads, for example, "viewer to operator".
  RecordChange(ctx, r, "user.role", name, before + " to " + RoleName(*role));
  FlashAndRedirect(ctx, w, session, "Role of " + name + " set to " + RoleName(*role), kUserList);
}

}  // namespace pv::server
