// Roles on the user pages: a new user's role, changing a role, the last administrator, and a
// config.json from before roles in which everybody stays an administrator.
#include <gtest/gtest.h>

#include "common/testing/route_cases.h"
#include "server/context/caller.h"
#include "server/testing/server_test_kit.h"
#include "server/web/user_admin.h"

namespace pv::server {
namespace {

// Drives the user page handlers directly: a test builds a request with ann's session cookie and a
// noted caller, lets the handler write into a recorder, and then reads the flashes of the answer,
// the stored users and the audit entries. Each fixture test starts with ann as the one
// administrator and opal as an operator, so the last-administrator rule applies until a second
// administrator is made. The last test needs no server: it parses a configuration text, settles
// the roles and checks what each user may act as.
class UserRoles : public ::testing::Test {
 protected:
  // Replaces the whole user list instead of adding to it, so that ann is the only administrator
  // whatever users the test server began with.
  void SetUp() override {
    ASSERT_TRUE(ctx().config.Update([](Configuration& c) {
      c.Users = {ServerUser{"ann", "", "administrator"}, ServerUser{"opal", "", "operator"}};
      return true;
    }).ok());
  }
  ServerContext& ctx() { return *server_.ctx; }

  // A request from ann's browser session, as access control lets it through.
  http::ResponseRecorder post(void (*handler)(ServerContext&, http::ResponseWriter&, http::Request&),
                              const std::string& target, const std::string& body,
                              std::map<std::string, std::string> vars = {}) {
    // An empty body selects GET, which is how the delete tests call this helper; a POST with an
    // empty body cannot be made here.
    http::Request r = test::FormRequest(body.empty() ? "GET" : "POST", target, body);
    r.headers.set("Cookie", test::LoggedInCookie(ctx(), "ann"));
    // No route is matched when a handler is called directly, so a name in the path reaches it only
    // through these variables.
    r.vars = std::move(vars);
    // The audit checks depend on this note: "ann" and "session" come back as the User and Via of
    // the entry.
    NoteCaller(r, Caller{"ann", Role::Administrator, "session"});
    http::ResponseRecorder w;
    handler(ctx(), w, r);
    return w;
  }
  // Reads a new snapshot at each call, so a change just made by a handler is seen. "(none)" tells
  // a missing user from one whose stored role is empty.
  std::string roleOf(const std::string& user) {
    for (const ServerUser& u : ctx().config.Snapshot().Users)
      if (u.Username == user) return u.Role;
    return "(none)";
  }

  // Declared before the server, so it is constructed first and destroyed last, and the capture
  // spans the server's whole life.
  test::LogCapture log_;
  test::TestServer server_;
};

TEST_F(UserRoles, AddingGivesTheChosenRoleAndRefusesAnUnknownOne) {
  struct Case {
    const char* body;
    const char* user;
    const char* role;  // "(none)": not added
    const char* flash;
  } cases[] = {
      {"username=vic&newpwd1=p&newpwd2=p&role=viewer", "vic", "viewer", "New user added"},
      {"username=oz&newpwd1=p&newpwd2=p&role=operator", "oz", "operator", "New user added"},
      {"username=old&newpwd1=p&newpwd2=p", "old", "administrator", "New user added"},  // a form of before roles
      {"username=bad&newpwd1=p&newpwd2=p&role=root", "bad", "(none)",
       "Failed: Invalid role (administrator, operator or viewer)"},
      {"username=bad&newpwd1=p&newpwd2=p&role=", "bad", "(none)",
       "Failed: Invalid role (administrator, operator or viewer)"},
  };
  // The cases share one server and run in order, so vic, oz and old stay in the list while the
  // later ones are refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::ResponseRecorder w = post(userAdd, "/useradmin/add", c.body);
    EXPECT_EQ(test::Flashes(w), std::vector<std::string>{c.flash});
    EXPECT_EQ(roleOf(c.user), c.role);
  }
  // Both refused cases ran after "old" was added, so finding "old" as the newest entry also shows
  // that a refusal records no addition.
  const auto added = ctx().audit.Newest(1);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].Action, "user.add");
  EXPECT_EQ(added[0].Target, "old");
  EXPECT_EQ(added[0].User, "ann");
  EXPECT_EQ(added[0].Via, "session");
}

// Moves the administrator role from ann to opal step by step; at each end of the move the one
// administrator left can be neither demoted nor deleted.
TEST_F(UserRoles, TheLastAdministratorCannotBeDemotedOrDeleted) {
  const std::string last = "Failed: This is the last administrator; make another user an administrator first";
  EXPECT_EQ(test::Flashes(post(userRole, "/useradmin/ann/role", "role=viewer", {{"username", "ann"}})),
            std::vector<std::string>{last});
  EXPECT_EQ(roleOf("ann"), "administrator");
  // ann's session is not "the acting user" of a Basic request, so only the last-administrator
  // rule keeps her.
  EXPECT_EQ(test::Flashes(post(userDel, "/useradmin/ann/delete", "", {{"username", "ann"}})),
            std::vector<std::string>{last});
  EXPECT_EQ(roleOf("ann"), "administrator");

  // With a second administrator the first may go; a role change ends the user's sessions.
  http::Request opalBrowser = test::FormRequest("GET", "/jobs");
  opalBrowser.headers.set("Cookie", test::LoggedInCookie(ctx(), "opal"));
  ASSERT_TRUE(GetSession(ctx(), opalBrowser).Bool("authenticated"));
  EXPECT_EQ(GetSession(ctx(), opalBrowser).Int("role"), 1) << "the session carries the operator's number";
  EXPECT_EQ(test::Flashes(post(userRole, "/useradmin/opal/role", "role=administrator", {{"username", "opal"}})),
            std::vector<std::string>{"Role of opal set to administrator"});
  EXPECT_FALSE(GetSession(ctx(), opalBrowser).Bool("authenticated")) << "logs in again with the new role";
  EXPECT_EQ(ctx().audit.Newest(1)[0].Detail, "operator to administrator");
  EXPECT_EQ(test::Flashes(post(userRole, "/useradmin/ann/role", "role=viewer", {{"username", "ann"}})),
            std::vector<std::string>{"Role of ann set to viewer"});
  // The helper still notes ann as an administrator although her stored role is now viewer, so the
  // answer comes from the count of stored administrators: opal is the only one.
  EXPECT_EQ(test::Flashes(post(userDel, "/useradmin/opal/delete", "", {{"username", "opal"}})),
            std::vector<std::string>{last});
  // opal is the last administrator here, yet the message is about the role's name, so an unknown
  // role is refused before the last-administrator rule is applied.
  EXPECT_EQ(test::Flashes(post(userRole, "/useradmin/opal/role", "role=boss", {{"username", "opal"}})),
            std::vector<std::string>{"Failed: Invalid role (administrator, operator or viewer)"});
}

TEST(UserRolesFile, AConfigFileWithoutRolesKeepsEveryoneAnAdministrator) {
  Configuration cfg = DefaultConfiguration("seed");
  ASSERT_EQ(ApplyConfigText(R"({"Users": [{"Username": "a", "Password": "{HASH}x"},
                                          {"Username": "b", "Password": "{HASH}y", "Role": "viewer"},
                                          {"Username": "c", "Password": "{HASH}z", "Role": "wizard"}]})",
                            cfg),
            ConfigFileState::kRead);
  // Started after the parsing, so the single expected line can only come from settling the roles.
  test::LogCapture log;
  SettleRoles(cfg);
  EXPECT_EQ(cfg.Users[0].Role, "administrator");
  EXPECT_EQ(cfg.Users[1].Role, "viewer");
  EXPECT_EQ(cfg.Users[2].Role, "wizard") << "an unknown role is kept as written";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"User c has the unknown role \"wizard\": it acts as a viewer"});
  // This reads the effective role from a configuration; it is not the page handler userRole, which
  // differs only in its first letter.
  EXPECT_EQ(UserRole(cfg, "a"), Role::Administrator);
  EXPECT_EQ(UserRole(cfg, "c"), Role::Viewer);
  // Only a counts: b is a viewer, and c's unknown role acts as one.
  EXPECT_EQ(AdministratorCount(cfg), 1u);
}

}  // namespace
}  // namespace pv::server
