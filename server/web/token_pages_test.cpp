// The token pages: the scope a caller may give, tokens for other users, the token shown once and
// never in the cookie, and revoking only what the caller may see.
#include "server/web/token_pages.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/route_cases.h"
#include "server/context/caller.h"
#include "server/testing/server_test_kit.h"
#include "server/web/page_render.h"

namespace pv::server {
namespace {

// Calls the token handlers directly, without a router, and checks the answer, the stored
// configuration and the audit record. SetUp replaces the users with an administrator, ann, and a
// viewer, vic, neither having tokens. The helper `call` builds a request with a matching session
// cookie and caller, runs one handler and returns the recorded answer; tokensOf then reads what
// was stored. One test goes through the refusals, the other follows a single token from making to
// revoking.
class TokenPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctx().config.Update([](Configuration& c) {
      c.Users = {ServerUser{"ann", "", "administrator"}, ServerUser{"vic", "", "viewer"}};
      return true;
    }).ok());
  }
  ServerContext& ctx() { return *server_.ctx; }

  // The handler is a parameter so that TokenAdd and TokenRevoke share the set-up. No router fills
  // r.vars here, so path values such as "id" are passed in `vars`.
  http::ResponseRecorder call(void (*handler)(ServerContext&, http::ResponseWriter&, http::Request&), const Caller& c,
                              const std::string& target, const std::string& body,
                              std::map<std::string, std::string> vars = {}) {
    http::Request r = test::FormRequest("POST", target, body);
    r.headers.set("Cookie", test::LoggedInCookie(ctx(), c.user));
    r.vars = std::move(vars);
    // The cookie alone is not enough: the handlers ask CallerOf for name and role, and this call
    // supplies them.
    NoteCaller(r, c);
    http::ResponseRecorder w;
    handler(ctx(), w, r);
    return w;
  }
  // Takes a new snapshot each time, so it shows the state after the latest handler. An unknown
  // user gives an empty list, the same as a user without tokens.
  std::vector<ApiToken> tokensOf(const std::string& user) {
    for (const ServerUser& u : ctx().config.Snapshot().Users)
      if (u.Username == user) return u.Tokens;
    return {};
  }

  // Name and role must agree with the users made in SetUp, because the handlers use the role given
  // here and also look up the stored user.
  const Caller ann_{"ann", Role::Administrator, "session"};
  const Caller vic_{"vic", Role::Viewer, "session"};
  // Members are constructed in this order and destroyed in reverse, so the pages folder is in
  // place for the whole life of the server.
  test::InShippedPagesFolder pages_;
  test::LogCapture log_;
  test::TestServer server_;
};

TEST_F(TokenPages, RefusalsAreFlashedAndAddNothing) {
  // Each body breaks one rule and is otherwise valid, so the flash shows which check refused it.
  // In the last one, %0A decodes to a line break, a control character.
  struct Case {
    const Caller* caller;
    const char* body;
    const char* flash;
  } cases[] = {
      {&vic_, "name=x&scope=run&days=1", "Failed: Your role does not allow the scope run"},
      {&vic_, "name=x&scope=read&days=1&user=ann", "Failed: Only administrators make tokens for other users"},
      {&ann_, "name=x&scope=admin&days=1&user=vic", "Failed: The scope admin is above the role of vic"},
      {&ann_, "name=x&scope=read&days=1&user=nobody", "Failed: Invalid User"},
      {&ann_, "name=x&scope=all&days=1", "Failed: Invalid scope (read, run or admin)"},
      {&ann_, "name=x&scope=read&days=0", "Failed: A token expires after 1 to 365 days"},
      {&ann_, "name=x&scope=read&days=366", "Failed: A token expires after 1 to 365 days"},
      {&ann_, "name=&scope=read&days=1", "Failed: A token's name must be 1 to 64 characters, without control characters"},
      {&ann_, "name=a%0Ab&scope=read&days=1", "Failed: A token's name must be 1 to 64 characters, without control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::ResponseRecorder w = call(TokenAdd, *c.caller, "/tokens/add", c.body);
    EXPECT_EQ(w.status, 302);
    // Compares the whole list, so a second flash would fail as well.
    EXPECT_EQ(test::Flashes(w), std::vector<std::string>{c.flash});
  }
  // Checked once after the loop: a token stored by any of the cases would still be here.
  EXPECT_TRUE(tokensOf("ann").empty());
  EXPECT_TRUE(tokensOf("vic").empty());
}

TEST_F(TokenPages, MadeOnceForOneselfOrByAnAdministratorAndRevokedByWhoMaySeeIt) {
  http::ResponseRecorder w = call(TokenAdd, ann_, "/tokens/add", "name=ci&scope=read&days=7&user=vic");
  ASSERT_EQ(w.status, 200);
  ASSERT_EQ(tokensOf("vic").size(), 1u);
  const ApiToken t = tokensOf("vic")[0];
  EXPECT_EQ(t.Scope, "read");
  EXPECT_EQ(t.Expires - t.Created, 7 * 86400);
  const std::size_t at = w.body.find("id=\"token-text\">pvt_");
  ASSERT_NE(at, std::string::npos);
  // The 16 characters of `id="token-text">` are skipped, so the text starts at "pvt_"; a token is
  // 44 characters long with that prefix.
  const std::string clear = w.body.substr(at + 16, 44);
  // Hashing the text from the page again must give the stored hash, which ties the shown token to
  // the stored one.
  EXPECT_EQ(t.Hash, HashApiToken(TokenHashKey(ctx().cryptKey), clear)) << "only the hash is kept";
  EXPECT_EQ(w.sentHeaders.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.sentHeaders.get("Set-Cookie").find(clear), std::string::npos);
  EXPECT_EQ(ctx().audit.Newest(1)[0].Detail, "\"ci\" for vic, scope read, 7 days");

  // vic lists it; another viewer could not revoke it, vic can.
  ASSERT_TRUE(ctx().config.Update([](Configuration& c) {
    c.Users.push_back(ServerUser{"val", "", "viewer"});
    return true;
  }).ok());
  const Caller val{"val", Role::Viewer, "session"};
  // The "x" in the path plays no part; the handler takes the ID from the vars.
  EXPECT_EQ(test::Flashes(call(TokenRevoke, val, "/tokens/x/revoke", "", {{"id", t.ID}})),
            std::vector<std::string>{"Failed: Invalid token"});
  // The refusal must also have left the token in place.
  EXPECT_EQ(tokensOf("vic").size(), 1u);
  EXPECT_EQ(test::Flashes(call(TokenRevoke, vic_, "/tokens/x/revoke", "", {{"id", t.ID}})),
            std::vector<std::string>{"Token \"ci\" revoked"});
  EXPECT_TRUE(tokensOf("vic").empty());
}

}  // namespace
}  // namespace pv::server
