// The page steps: flash messages and the list-page rule.
#include "server/web/page_steps.h"

#include <gtest/gtest.h>

namespace pv::server {
namespace {

// Checks the flash and login steps against plain sessions and a recorded answer, without a server.
// The flash cases queue messages, take them, and take again to prove that the list is gone; the
// redirect test sends the saved cookie back through GetSession. The last test runs the login check
// with an empty and a filled session.
TEST(FlashStep, LastOfEachKindIsShownAndAllAreTaken) {
  struct Case {
    std::vector<std::string> queued;
    std::string status, error;
  } cases[] = {
      {{"Failed: Passwords do not match"}, "", "Failed: Passwords do not match"},
      {{"New agent added", "User deleted"}, "User deleted", ""},
      {{"Agent Failed to answer", "ok"}, "ok", "Agent Failed to answer"},  // "Failed" anywhere
      {{"failed in lower case"}, "failed in lower case", ""},              // letter case counts
      {{"Failed one", "s", "Failed two"}, "s", "Failed two"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    Session s;
    for (const std::string& m : c.queued) AddFlash(s, m);
    // An unrelated value, to show that taking the messages leaves the rest of the session alone.
    s.values["username"] = std::string("kept");
    pageInfo info;
    TakeFlash(s, info);
    EXPECT_EQ(info.StatusMessage, c.status);
    EXPECT_EQ(info.ErrorMessage, c.error);
    EXPECT_FALSE(s.values.count(kFlashKey));
    EXPECT_EQ(s.Text("username"), "kept");
    pageInfo again;
    TakeFlash(s, again);  // a reload shows nothing
    EXPECT_EQ(again.StatusMessage + again.ErrorMessage, "");
  }
}

TEST(FlashStep, RedirectCarriesTheQueuedMessageInTheCookie) {
  ServerContext ctx;
  ctx.sessionKey = "0123456789abcdef";
  Session s;
  AddFlash(s, "first");
  http::ResponseRecorder w;
  FlashAndRedirect(ctx, w, s, "Failed: second", "/useradmin");
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.sentHeaders.get("Location"), "/useradmin");
  std::string cookie = w.sentHeaders.get("Set-Cookie");
  http::Request next;
  // A browser returns just the name=value pair, so the attributes from the first ';' on are cut
  // off.
  next.headers.add("Cookie", cookie.substr(0, cookie.find(';')));
  // Reading needs the same context, as its key was used to save the session.
  Session read = GetSession(ctx, next);
  EXPECT_EQ(std::get<std::vector<std::string>>(read.values.at(kFlashKey)),
            (std::vector<std::string>{"first", "Failed: second"}));
}

TEST(PageSteps, ListPagesWantALoggedInSession) {
  Session none;
  http::ResponseRecorder w;
  EXPECT_FALSE(RequireLoggedIn(w, none));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.sentHeaders.get("Location"), "/login");
  EXPECT_EQ(w.body, "<a href=\"/login\">Forbidden</a>.\n");

  Session in;
  in.values["authenticated"] = true;
  in.values["username"] = std::string("admin");
  in.values["role"] = std::int64_t{0};
  http::ResponseRecorder ok;
  EXPECT_TRUE(RequireLoggedIn(ok, in));
  // The recorder's status stays 0 until an answer is written: a passed check must leave the answer
  // to the page.
  EXPECT_EQ(ok.status, 0);
  pageInfo info = InitialPageInfo(Page::UserList);
  FillFromSession(info, in);
  EXPECT_TRUE(info.Authenticated);
  EXPECT_EQ(info.Username, "admin");
  EXPECT_EQ(info.RoleID, 0);
}

}  // namespace
}  // namespace pv::server
