// The alert settings page and its actions: only a logged-in administrator reaches them, a webhook's secret
// is never shown once set, a refused value or a failed save changes nothing and says why.
#include "server/web/alert_pages.h"

#include <gtest/gtest.h>

#include "server/context/caller.h"
#include "server/testing/server_test_kit.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;

// Calls the handlers directly on a new server for each test, so every test starts without targets.
// No router or access control runs in front, which is why the helpers attach the caller
// themselves.
class AlertSettingsPages : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    // The working directory belongs to the whole process. It is moved to the parent of the pages
    // folder so that the templates are found, and TearDown puts it back for the tests that follow.
    fs::current_path(fs::path(PATHVANE_PAGES_DIR).parent_path());  // the shipped templates
  }
  void TearDown() override { fs::current_path(previous_); }
  ServerContext& ctx() { return *server_.ctx; }

  // Submits a form body to the settings action. With loggedIn false, both the session cookie and
  // the caller are left out.
  http::ResponseRecorder post(const std::string& body, bool loggedIn = true) {
    http::Request r = test::FormRequest("POST", "/alerts/settings", body);
    if (loggedIn) {
      r.headers.set("Cookie", test::LoggedInCookie(ctx()));
      NoteCaller(r, Caller{"admin", Role::Administrator, "session"});
    }
    http::ResponseRecorder w;
    AlertSettingsAction(ctx(), w, r);
    return w;
  }
  // Returns the settings page as an administrator sees it. A status other than 200 marks the test
  // as failed but still returns the body, so later checks run on whatever came back.
  std::string page() {
    http::Request r = test::FormRequest("GET", "/alerts/settings");
    r.headers.set("Cookie", test::LoggedInCookie(ctx()));
    NoteCaller(r, Caller{"admin", Role::Administrator, "session"});
    http::ResponseRecorder w;
    AlertSettingsPage(ctx(), w, r);
    EXPECT_EQ(w.status, 200) << w.body;
    return w.body;
  }

  test::TestServer server_;
  fs::path previous_;
};

TEST_F(AlertSettingsPages, AWebhookSecretIsSealedAndNeverShown) {
  const std::string secret = "webhook-secret-of-the-test";
  // The address is percent-encoded as a browser would send it; the page is searched for the
  // decoded form below.
  http::ResponseRecorder w = post("action=addwebhook&url=https%3A%2F%2Fhooks.lab%2Fp&secret=" + secret);
  EXPECT_EQ(test::Flashes(w), std::vector<std::string>{"Webhook added"});
  EXPECT_EQ(w.sentHeaders.get("Location"), "/alerts/settings");
  const AlertSettings s = ctx().alertSettings.Snapshot();
  ASSERT_EQ(s.Webhooks.size(), 1u);
  const std::string html = page();
  EXPECT_NE(html.find("https://hooks.lab/p"), std::string::npos);
  EXPECT_EQ(html.find(secret), std::string::npos);
  // A piece from inside the sealed text is searched for, so the check also catches a page that
  // shows only part of it.
  EXPECT_EQ(html.find(s.Webhooks[0].Secret.substr(7, 16)), std::string::npos) << "nor its sealed form";

  // The first target of a fresh server has ID 1.
  EXPECT_EQ(test::Flashes(post("action=secret&id=1&secret=another-secret-0123456")),
            std::vector<std::string>{"Webhook secret replaced"});
  // Compared with the snapshot taken before the replacement, which still holds the first sealed
  // secret.
  EXPECT_NE(ctx().alertSettings.Snapshot().Webhooks[0].Secret, s.Webhooks[0].Secret);
  EXPECT_EQ(test::Flashes(post("action=delete&id=1")), std::vector<std::string>{"Target deleted"});
  EXPECT_TRUE(ctx().alertSettings.Snapshot().Webhooks.empty());
}

TEST_F(AlertSettingsPages, RefusalsAndFailedSavesChangeNothing) {
  struct Case {
    const char* body;
    const char* flash;
  } cases[] = {
      {"action=addalertmanager&url=ftp%3A%2F%2Fam", "Failed: Invalid address: it must begin with http:// or https://"},
      {"action=addwebhook&url=http%3A%2F%2Fh&secret=short", "Failed: The secret must have at least 16 characters"},
      {"action=secret&id=9&secret=another-secret-0123456", "Failed: Invalid webhook"},
      {"action=delete&id=9", "Failed: Invalid target"},
      {"action=other", "Failed: Invalid action"},
  };
  // All cases run against the same server, so a target wrongly kept by any one of them would show
  // in the two checks after the loop. ID 9 matches nothing because no target exists.
  for (const Case& c : cases) EXPECT_EQ(test::Flashes(post(c.body)), std::vector<std::string>{c.flash}) << c.body;
  EXPECT_TRUE(ctx().alertSettings.Snapshot().Alertmanagers.empty());
  EXPECT_TRUE(ctx().alertSettings.Snapshot().Webhooks.empty());

  // Not logged in: the list-page rule, and nothing added.
  http::ResponseRecorder anonymous = post("action=addalertmanager&url=http%3A%2F%2Fam.lab", false);
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(anonymous.sentHeaders.get("Location"), "/login");
  EXPECT_TRUE(ctx().alertSettings.Snapshot().Alertmanagers.empty());

  // Logged in as a viewer (or an operator): refused, and nothing added.
  for (Role role : {Role::Viewer, Role::Operator}) {
    http::Request r = test::FormRequest("POST", "/alerts/settings", "action=addalertmanager&url=http%3A%2F%2Fam.lab");
    r.headers.set("Cookie", test::LoggedInCookie(ctx()));
    NoteCaller(r, Caller{"vic", role, "session"});
    http::ResponseRecorder w;
    AlertSettingsAction(ctx(), w, r);
    EXPECT_EQ(w.status, 403);
  }
  EXPECT_TRUE(ctx().alertSettings.Snapshot().Alertmanagers.empty());

  // Saves into a folder that does not exist fail: the page says so and the target is not kept.
  ASSERT_TRUE(ctx().alertSettings.Load(server_.folder.path() / "gone" / "alerts.json").ok());
  const std::vector<std::string> failed = test::Flashes(post("action=addalertmanager&url=http%3A%2F%2Fam.lab"));
  ASSERT_EQ(failed.size(), 1u);
  // rfind with position 0 matches only at the start. The rest of the text is the cause of the
  // failure and is not pinned down.
  EXPECT_EQ(failed[0].rfind("Failed: Unable to save alerts.json:", 0), 0u) << failed[0];
  // The target was already appended inside the callback when the save failed, so this proves that
  // the edit is dropped from memory as well.
  EXPECT_TRUE(ctx().alertSettings.Snapshot().Alertmanagers.empty());
}

}  // namespace
}  // namespace pv::server
