// The login form under the password checks' limits: a held-back attempt gets 429 or 503 with
// Retry-After and the page says why; other answers stay as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/secrets/basicauth.h"
#include "server/testing/password_check_kit.h"
#include "server/testing/server_test_kit.h"
#include "server/web/login.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A context with the user "admin"/"pw" and plain page templates in a working folder of its own.
class LoginThrottle : public ::testing::Test {
 protected:
  // The settings parameter lets a derived fixture tighten the limits before the server is built.
  explicit LoginThrottle(ContextSettings settings = {}) : server_({}, settings) {
    previous_ = fs::current_path();
    fs::create_directories(server_.folder.path() / "pages");
    // The brackets mark where the message starts and ends, so tests can match it exactly.
    std::ofstream(server_.folder.path() / "pages/base.tmpl")
        << "{{#Pageinfo}}error=[{{ErrorMessage}}]{{/Pageinfo}} {{>PAGE}}";
    std::ofstream(server_.folder.path() / "pages/login.tmpl") << "LOGIN FORM";
    fs::current_path(server_.folder.path());
    Configuration cfg;
    cfg.Users = {User{"admin", "{HASH}" + HashPassword("pw", 4).value()}};
    ctx().config.Install(cfg, "", ConfigFileState::kRead);
    ctx().passwordChecks.dummyHash = HashPassword("unknown", 4).value();
    const auto start = std::chrono::system_clock::now();
    // The clock stands still, so no waiting time runs off between attempts and Retry-After has an
    // exact expected value.
    ctx().now = [start] { return start; };
    compare_.Install(ctx());
  }
  // This body runs before the members are destroyed, so the process leaves the folder while
  // server_ still exists.
  ~LoginThrottle() override { fs::current_path(previous_); }

  ServerContext& ctx() { return *server_.ctx; }
  http::ResponseRecorder post(const std::string& password, const std::string& from = "192.0.2.1:5000") {
    // The password goes into the body as it is, so it must not contain characters that need form
    // encoding.
    http::Request r = test::FormRequest("POST", "/login", "username=admin&password=" + password);
    r.remoteAddr = from;
    http::ResponseRecorder w;
    login(ctx(), w, r);
    return w;
  }

  test::TestServer server_;
  test::CountingCompare compare_;
  fs::path previous_;
};

TEST_F(LoginThrottle, AThrottledAttemptGets429AndTheReason) {
  // Six wrong passwords still get the ordinary answer; the seventh attempt is the first to be held
  // back.
  for (int i = 0; i < 6; ++i) {
    http::ResponseRecorder w = post("wrong");
    EXPECT_EQ(w.status, 200) << i;
    EXPECT_FALSE(w.sentHeaders.has("Retry-After"));
    EXPECT_NE(w.body.find("error=[Wrong user name or password.]"), std::string::npos) << w.body;
  }
  // The password is right this time, so a 429 shows that the limit applies whatever the password.
  http::ResponseRecorder w = post("pw");
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.sentHeaders.get("Retry-After"), "1");
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("error=[Too many failed logins. Please try again in 1 second.] LOGIN FORM"), std::string::npos)
      << w.body;
  EXPECT_FALSE(w.sentHeaders.has("Set-Cookie")) << "not logged in";
  // Six comparisons for seven attempts: the held-back one never reached the password comparison.
  EXPECT_EQ(compare_.Take().size(), 6u);
  // From another address the administrator gets in.
  w = post("pw", "192.0.2.2:5000");
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.sentHeaders.get("Location"), "/");
}

class LoginOneSlot : public LoginThrottle {
 protected:
  LoginOneSlot() : LoginThrottle(oneSlot()) {}
  // Static because it is called for the base constructor's argument, before the object's base
  // exists.
  static ContextSettings oneSlot() {
    ContextSettings s;
    s.passwordChecks.slots = 1;
    // With no waiting places, a second attempt is turned away at once and does not queue.
    s.passwordChecks.waiters = 0;
    return s;
  }
};

TEST_F(LoginOneSlot, ABusyServerAnswers503AtOnce) {
  compare_.Hold();
  std::thread inside([&] { EXPECT_EQ(post("pw", "192.0.2.3:1").status, 302); });
  // Without this wait the post below could take the only slot itself and stay held, with nothing
  // left to release it.
  compare_.WaitInside(1);
  http::ResponseRecorder w = post("pw");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.sentHeaders.get("Retry-After"), "1");
  EXPECT_NE(w.body.find("error=[The server is busy checking other logins. Please try again in a moment.]"),
            std::string::npos)
      << w.body;
  // The held login can finish only after this, and the thread must be joined before the test
  // returns.
  compare_.Release();
  inside.join();
}

}  // namespace
}  // namespace pv::server
