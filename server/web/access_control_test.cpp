// The server's access control: the server token at start and who the wrapper lets through.
#include "server/web/access_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/base/base64.h"
#include "common/secrets/basicauth.h"
#include "common/base/process_log.h"
#include "server/web/login.h"
#include "server/testing/password_check_kit.h"
#include "server/web/sessions.h"
#include "server/web/user_admin.h"
#include "server/testing/server_test_kit.h"

namespace pv::server {
namespace {

// Drives the access-control wrapper with hand-built requests and checks status, headers, log lines
// and the number of password comparisons. The first fixture opens a server token sealed under a
// test key and sends each request through a guarded handler that records whether it ran. The
// second adds a user, a clock the tests move, and the real login, logout and user pages, so that
// cookies can be replayed after the server's state has changed. Its table shows that a correct
// signature alone admits nobody: the session behind it must still be live.
const std::string kCryptKey(32, 'c');
const std::string kSessionKey = "0123456789abcdef";

// The log sink is a plain function without captures, so the lines it receives are kept at
// namespace level and cleared between uses.
std::vector<std::string> gLogged;
void captureLog(std::string_view line) { gLogged.emplace_back(line); }

// A live configuration with one user "admin"/"pw" and the server token "server-token".
class AccessControl : public ::testing::Test {
 protected:
  void SetUp() override {
    Configuration cfg;
    cfg.Users = {User{"admin", "{HASH}" + HashPassword("pw", 4).value()}};
    cfg.PVServerToken = "{CRYPT}" + Base64Encode(Encrypt("server-token", kCryptKey).value());
    ctx_.config.Install(cfg, "", ConfigFileState::kRead);
    ctx_.sessionKey = kSessionKey;
    gLogged.clear();
    // The sink must be in place before OpenServerToken runs, or the masked token line that the
    // first test looks for would be missed.
    SetLogSinkForTest(captureLog);
    ctx_.serverToken = OpenServerToken(cfg, kCryptKey);
    // An unknown user is compared against this hash, which is why the "unknown user" case below
    // expects one comparison, just like a wrong password.
    ctx_.passwordChecks.dummyHash = HashPassword("unknown", 4).value();
    compare_.Install(ctx_);
  }
  // The sink outlives the fixture, so it is put back for whichever test runs next.
  void TearDown() override { SetLogSinkForTest(nullptr); }

  // Runs a request through the wrapper; `ran` tells whether the inner handler ran.
  http::ResponseRecorder serve(std::vector<std::pair<std::string, std::string>> headers, bool* ran) {
    *ran = false;
    // This overload demands the administrator, so an admitted request has passed the role check as
    // well as the identity check.
    http::Handler guarded = basicAuthMiddleware(ctx_, [ran](http::ResponseWriter& w, http::Request&) {
      *ran = true;
      w.writeHeader(200);
    });
    http::Request r;
    r.method = "GET";
    r.target = "/jobs?x=1";
    // The same address for each request, so failed logins of one test add up under one client key.
    r.remoteAddr = "192.0.2.1:40000";
    for (auto& [k, v] : headers) r.headers.add(k, v);
    http::ResponseRecorder w;
    guarded(w, r);
    return w;
  }

  ServerContext ctx_;
  test::CountingCompare compare_;
};

TEST_F(AccessControl, OpensTheTokenAndLogsItMasked) {
  EXPECT_EQ(ctx_.serverToken, "server-token");
  ASSERT_FALSE(gLogged.empty());
  EXPECT_NE(gLogged.back().find("Auth Token: serv…"), std::string::npos) << gLogged.back();
  EXPECT_EQ(gLogged.back().find("server-token"), std::string::npos);
  EXPECT_EQ(MaskToken(""), "");
  // A token shorter than four characters is shown whole, still followed by the ellipsis.
  EXPECT_EQ(MaskToken("ab"), "ab…");
}

TEST_F(AccessControl, ATokenThatDoesNotOpen) {
  Configuration cfg;
  // Sealed under a key of 'o' bytes and opened with one of 'c' bytes: the base64 is good but
  // authentication fails. Two lines result, the decryption failure and then "Auth Token: " with an
  // empty mask.
  cfg.PVServerToken = "{CRYPT}" + Base64Encode(Encrypt("x", std::string(32, 'o')).value());
  gLogged.clear();
  EXPECT_EQ(OpenServerToken(cfg, kCryptKey), "");
  ASSERT_EQ(gLogged.size(), 2u);
  EXPECT_NE(gLogged[0].find("Unable to decrypt pvServerToken:cipher: message authentication failed"),
            std::string::npos);
  // The space and "!" are outside the base64 alphabet, so OpenServerToken returns before its first
  // Log call.
  cfg.PVServerToken = "{CRYPT}not base64!";
  gLogged.clear();
  // The decoding failure goes to standard output, nothing to the log.
  EXPECT_EQ(OpenServerToken(cfg, kCryptKey), "");
  EXPECT_TRUE(gLogged.empty());
}

TEST_F(AccessControl, WhoIsLetThrough) {
  Session in;
  // Enters the session in the context's table, without which a signed cookie would not be
  // admitted.
  LogInSession(ctx_, in, "admin");
  Session out;
  out.values["authenticated"] = false;
  // `age` sets the stamp back by that many seconds; the "31 days old" case uses 31 * 86400 =
  // 2678400.
  auto cookie = [](const Session& s, std::string_view key = kSessionKey, std::int64_t age = 0) {
    return "session=" + EncodeSessionCookie(s, key, std::time(nullptr) - age).value();
  };
  std::string forged = cookie(out);
  std::string inPayload = cookie(in);
  // Joins the part before the first dot of the logged-in cookie to the remainder of the logged-out
  // one, so the signature belongs to other values.
  forged = inPayload.substr(0, inPayload.find('.')) + forged.substr(forged.find('.'));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool admitted;
    bool renewsCookie;
    size_t comparisons;  // bcrypt runs only for presented Basic credentials
  } cases[] = {
      {"nothing", {}, false, false, 0},
      {"logged-in session", {{"Cookie", cookie(in)}}, true, true, 0},
      {"logged-out session", {{"Cookie", cookie(out)}}, false, false, 0},
      {"logged-in values under another's signature", {{"Cookie", forged}}, false, false, 0},
      {"signed with another key", {{"Cookie", cookie(in, "fedcba9876543210")}}, false, false, 0},
      {"31 days old", {{"Cookie", cookie(in, kSessionKey, 31 * 86400)}}, false, false, 0},
      {"basic credentials", {{"Authorization", "Basic " + Base64Encode("admin:pw")}}, true, false, 1},
      {"wrong password", {{"Authorization", "Basic " + Base64Encode("admin:nope")}}, false, false, 1},
      {"unknown user", {{"Authorization", "Basic " + Base64Encode("nobody:pw")}}, false, false, 1},
      {"Basic that does not decode", {{"Authorization", "Basic !!!"}}, false, false, 0},
      {"bearer token", {{"Authorization", "Bearer server-token"}}, true, false, 0},
      {"wrong token", {{"Authorization", "Bearer other"}}, false, false, 0},
      {"Bearer twice", {{"Authorization", "Bearer Bearer server-token"}}, false, false, 0},
  };
  // The cases share one context, so failed logins carry over from one to the next. The table has
  // two, well under the six that the hold-back test below sends before it is refused. Adding many
  // more would turn later 302 answers into 429.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gLogged.clear();
    bool ran = false;
    http::ResponseRecorder w = serve(c.headers, &ran);
    EXPECT_EQ(ran, c.admitted);
    EXPECT_EQ(w.sentHeaders.has("Set-Cookie"), c.renewsCookie);
    // Take also empties the record, so each case counts its own comparisons.
    EXPECT_EQ(compare_.Take().size(), c.comparisons);
    if (c.admitted) {
      EXPECT_EQ(w.status, 200);
      ASSERT_EQ(gLogged.size(), 1u);
      EXPECT_TRUE(gLogged[0].ends_with(" /jobs?x=1\n")) << gLogged[0];
    } else {
      EXPECT_EQ(w.status, 302);
      EXPECT_EQ(w.sentHeaders.get("Location"), "/login");
      EXPECT_TRUE(gLogged.empty());
    }
  }
}

TEST_F(AccessControl, FailedBasicCredentialsAreHeldBackWith429) {
  const auto start = std::chrono::system_clock::now();
  // A frozen clock keeps the wait at exactly the 1 second expected below, however slowly the test
  // runs.
  ctx_.now = [start] { return start; };
  const std::pair<std::string, std::string> wrong{"Authorization", "Basic " + Base64Encode("admin:nope")};
  bool ran = true;
  // Six wrong passwords are still answered with the ordinary redirect; the seventh request is the
  // one held back.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(serve({wrong}, &ran).status, 302) << i;
  // Discards the comparisons of the six failures, so that the check below sees only the held-back
  // request.
  compare_.Take();
  // The right password is sent on purpose: it is refused without being compared, so the answer
  // gives no hint that it was right.
  http::ResponseRecorder w = serve({{"Authorization", "Basic " + Base64Encode("admin:pw")}}, &ran);
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.sentHeaders.get("Retry-After"), "1");
  EXPECT_EQ(w.body, "Too many failed logins. Please try again in 1 second.\n");
  EXPECT_TRUE(compare_.Take().empty());
  // The bearer token and a logged-in session still pass from that address.
  serve({{"Authorization", "Bearer server-token"}}, &ran);
  EXPECT_TRUE(ran);
}

TEST_F(AccessControl, NoServerTokenRefusesEveryBearer) {
  // With no token configured, an empty presented token would equal the empty stored one; "Bearer "
  // must not pass on that account.
  ctx_.serverToken.clear();
  bool ran = true;
  serve({{"Authorization", "Bearer"}}, &ran);
  EXPECT_FALSE(ran);
  serve({{"Authorization", "Bearer "}}, &ran);
  EXPECT_FALSE(ran);
}


// Cookies a browser once held, or that someone made, replayed after what should end them. The
// users log in through the login page; the clock is the context's.
class Replay : public AccessControl {
 protected:
  void SetUp() override {
    AccessControl::SetUp();
    previous_ = std::filesystem::current_path();
    // The working directory belongs to the whole process, so the old one is kept in `previous_`
    // and restored in TearDown.
    std::filesystem::current_path(std::filesystem::path(PATHVANE_PAGES_DIR).parent_path());
    std::string hash = "{HASH}" + HashPassword("pw", 4).value();
    // Starts from a copy of the installed configuration, so "admin" and the server token stay
    // valid beside "bob".
    Configuration cfg = ctx_.config.Read([](const Configuration& c) { return c; });
    cfg.Users.push_back(User{"bob", hash});
    ctx_.config.Install(cfg, "", ConfigFileState::kRead);
    // Reads `clock_` at each call, so a test moves the server's time by assigning to it.
    ctx_.now = [this] { return clock_; };
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    AccessControl::TearDown();
  }

  // Runs a page handler for `r`, as the router would, and returns its answer.
  http::ResponseRecorder run(void (*handler)(ServerContext&, http::ResponseWriter&, http::Request&), http::Request r) {
    http::ResponseRecorder w;
    handler(ctx_, w, r);
    return w;
  }
  // The "session=..." of a login as `user`.
  std::string logIn(const std::string& user) {
    http::ResponseRecorder w = run(login, test::FormRequest("POST", "/login", "username=" + user + "&password=pw"));
    EXPECT_EQ(w.status, 302);
    std::string set = w.sentHeaders.get("Set-Cookie");
    // Drops the attributes after the first ";", leaving the name=value pair a browser would send
    // back.
    return set.substr(0, set.find(';'));
  }
  http::Request withCookie(http::Request r, const std::string& cookie) {
    r.headers.set("Cookie", cookie);
    return r;
  }
  // Whether access control lets `cookie` through now.
  bool admits(const std::string& cookie) {
    bool ran = false;
    serve({{"Cookie", cookie}}, &ran);
    return ran;
  }

  // Whole seconds of the real time at start: the flash cookies are read at the real time.
  const SessionClock::time_point start_ = std::chrono::floor<std::chrono::seconds>(SessionClock::now());
  // Initialised from `start_`, so it must stay declared after it.
  SessionClock::time_point clock_ = start_;
  std::filesystem::path previous_;
};

TEST_F(Replay, CookiesThatNoLongerStand) {
  using namespace std::chrono_literals;
  // Builds a cookie signed with the server's real key but with a chosen identity and user, to test
  // the session table rather than the signature.
  auto signedClaim = [this](std::string id, const std::string& user) {
    Session s;
    s.id = std::move(id);
    s.values["authenticated"] = true;
    s.values["username"] = user;
    std::int64_t stamp = std::chrono::duration_cast<std::chrono::seconds>(clock_.time_since_epoch()).count();
    return "session=" + EncodeSessionCookie(s, kSessionKey, stamp).value();
  };
  // A login made by a server whose clock ran `ahead`, read by this one.
  auto loginAhead = [this](SessionClock::duration ahead) {
    // Time is ahead only during the login, so the session is stamped in this server's future once
    // the clock is set back.
    clock_ += ahead;
    std::string cookie = logIn("bob");
    clock_ -= ahead;
    return cookie;
  };
  auto idOf = [this](const std::string& cookie) {
    http::Request r;
    r.headers.set("Cookie", cookie);
    return GetSession(ctx_, r).id;
  };
  struct Case {
    const char* name;
    // Turns bob's fresh login cookie into the cookie replayed (changing the server meanwhile).
    std::function<std::string(const std::string& bob)> then;
    bool admitted;
  } cases[] = {
      {"untouched", [](const std::string& bob) { return bob; }, true},
      {"after logout",
       [&](const std::string& bob) {
         run(logout, withCookie(test::FormRequest("POST", "/logout"), bob));
         return bob;
       },
       false},
      {"after another browser's logout of the same user",
       [&](const std::string& bob) {
         // A second login of the same user has an identity of its own; logging it out must leave
         // the first one standing.
         std::string other = logIn("bob");
         run(logout, withCookie(test::FormRequest("GET", "/logout"), other));
         return bob;
       },
       true},
      {"after the user is deleted",
       [&](const std::string& bob) {
         http::Request r = test::FormRequest("GET", "/useradmin/bob/delete");
         // No router runs here, so the path variable is set by hand.
         r.vars["username"] = "bob";
         // Checks that the deletion itself worked; otherwise a refused cookie could have another
         // cause.
         EXPECT_EQ(test::Flashes(run(userDel, withCookie(r, logIn("admin"))), kSessionKey),
                   std::vector<std::string>{"Successfully deleted bob"});
         return bob;
       },
       false},
      {"after a password reset",
       [&](const std::string& bob) {
         http::Request r = test::FormRequest("POST", "/useradmin/bob/reset", "newpwd1=new&newpwd2=new");
         r.vars["username"] = "bob";
         EXPECT_EQ(test::Flashes(run(resetPassword, withCookie(r, logIn("admin"))), kSessionKey),
                   std::vector<std::string>{"Successfully reset password"});
         return bob;
       },
       false},
      {"stamped a day ahead", [&](const std::string&) { return loginAhead(24h); }, false},
      {"stamped 30 s ahead (clock skew)", [&](const std::string&) { return loginAhead(30s); }, true},
      {"idle 30 minutes", [&](const std::string& bob) { clock_ += 30min; return bob; }, true},
      {"idle 30 minutes and a second", [&](const std::string& bob) { clock_ += 30min + 1s; return bob; }, false},
      {"active, but 12 hours and a second after its login",
       [&](const std::string& bob) {
         // Separates the limit on total age from the idle limit. Steps of 20 minutes run while
         // they end before 12 hours, so 35 steps reach 700 minutes; the final jump is 20 minutes
         // and 1 second, still under the 30 idle minutes.
         const auto end = clock_ + 12h;
         while (clock_ + 20min < end) {
           clock_ += 20min;
           // Not just a check: each admission restarts the idle time, without which the session
           // would lapse after 30 minutes.
           EXPECT_TRUE(admits(bob));
         }
         clock_ = end + 1s;
         return bob;
       },
       false},
      {"the server's key, an identity it never gave", [&](const std::string&) { return signedClaim(std::string(43, 'a'), "bob"); }, false},
      {"the server's key, no identity", [&](const std::string&) { return signedClaim("", "bob"); }, false},
      {"bob's identity, admin's name", [&](const std::string& bob) { return signedClaim(idOf(bob), "admin"); }, false},
      {"after a restart",
       [&](const std::string& bob) {
         ctx_.sessions.EndUser("bob");  // what a fresh table holds of bob: nothing
         return bob;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases move the clock, so each one starts from the same instant.
    clock_ = start_;
    std::string bob = logIn("bob");
    ASSERT_FALSE(bob.empty());
    // Shows that the cookie worked before `then` ran, so a later refusal comes from what the case
    // did.
    ASSERT_TRUE(admits(bob));
    std::string replayed = c.then(bob);
    EXPECT_EQ(admits(replayed), c.admitted);
    http::Request home;
    home.headers.set("Cookie", replayed);
    // GetSession must agree with the wrapper, since pages read the session through it directly.
    EXPECT_EQ(GetSession(ctx_, home).Bool("authenticated"), c.admitted) << "pages see the same";
    // Put bob back for the next case.
    ctx_.sessions.EndUser("bob");
    // A case may have deleted bob or changed his password. Erasing before adding covers both and
    // avoids a duplicate entry.
    ASSERT_TRUE(ctx_.config.Update([](Configuration& cfg) {
      std::erase_if(cfg.Users, [](const ServerUser& u) { return u.Username == "bob"; });
      cfg.Users.push_back(User{"bob", "{HASH}" + HashPassword("pw", 4).value()});
      return true;
    }).ok());
  }
}

TEST_F(Replay, ResettingOwnPasswordKeepsThatBrowserInANewSession) {
  std::string bob = logIn("bob");
  // Stands for a second browser of the same user, which the reset must log out.
  std::string other = logIn("bob");
  http::Request r = test::FormRequest("POST", "/useradmin/bob/reset", "newpwd1=new&newpwd2=new");
  r.vars["username"] = "bob";
  http::ResponseRecorder w = run(resetPassword, withCookie(r, bob));
  std::string set = w.sentHeaders.get("Set-Cookie");
  std::string renewed = set.substr(0, set.find(';'));
  EXPECT_TRUE(admits(renewed));
  EXPECT_FALSE(admits(bob)) << "the old identity ended";
  EXPECT_FALSE(admits(other));
  // Of the three identities given out, only the renewed one is left in the table.
  EXPECT_EQ(ctx_.sessions.Size(), 1u);
}

}  // namespace
}  // namespace pv::server
