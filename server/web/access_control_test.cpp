// The server's access control: the server token at start and who the wrapper lets through.
#include "server/web/access_control.h"

#include <gtest/gtest.h>

#include "common/base/base64.h"
#include "common/secrets/basicauth.h"
#include "common/base/process_log.h"
#include "server/testing/password_check_kit.h"
#include "server/web/sessions.h"

namespace pv::server {
namespace {

const std::string kCryptKey(32, 'c');
const std::string kSessionKey = "0123456789abcdef";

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
    SetLogSinkForTest(captureLog);
    ctx_.serverToken = OpenServerToken(cfg, kCryptKey);
    ctx_.passwordChecks.dummyHash = HashPassword("unknown", 4).value();
    compare_.Install(ctx_);
  }
  void TearDown() override { SetLogSinkForTest(nullptr); }

  // Runs a request through the wrapper; `ran` tells whether the inner handler ran.
  http::ResponseRecorder serve(std::vector<std::pair<std::string, std::string>> headers, bool* ran) {
    *ran = false;
    http::Handler guarded = basicAuthMiddleware(ctx_, [ran](http::ResponseWriter& w, http::Request&) {
      *ran = true;
      w.writeHeader(200);
    });
    http::Request r;
    r.method = "GET";
    r.target = "/jobs?x=1";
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
  EXPECT_EQ(MaskToken("ab"), "ab…");
}

TEST_F(AccessControl, ATokenThatDoesNotOpen) {
  Configuration cfg;
  cfg.PVServerToken = "{CRYPT}" + Base64Encode(Encrypt("x", std::string(32, 'o')).value());
  gLogged.clear();
  EXPECT_EQ(OpenServerToken(cfg, kCryptKey), "");
  ASSERT_EQ(gLogged.size(), 2u);
  EXPECT_NE(gLogged[0].find("Unable to decrypt pvServerToken:cipher: message authentication failed"),
            std::string::npos);
  cfg.PVServerToken = "{CRYPT}not base64!";
  gLogged.clear();
  // The decoding failure goes to standard output, nothing to the log.
  EXPECT_EQ(OpenServerToken(cfg, kCryptKey), "");
  EXPECT_TRUE(gLogged.empty());
}

TEST_F(AccessControl, WhoIsLetThrough) {
  Session in;
  in.values["authenticated"] = true;
  Session out;
  out.values["authenticated"] = false;
  auto cookie = [](const Session& s, std::string_view key = kSessionKey, std::int64_t age = 0) {
    return "session=" + EncodeSessionCookie(s, key, std::time(nullptr) - age).value();
  };
  std::string forged = cookie(out);
  std::string inPayload = cookie(in);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gLogged.clear();
    bool ran = false;
    http::ResponseRecorder w = serve(c.headers, &ran);
    EXPECT_EQ(ran, c.admitted);
    EXPECT_EQ(w.sentHeaders.has("Set-Cookie"), c.renewsCookie);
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
  ctx_.now = [start] { return start; };
  const std::pair<std::string, std::string> wrong{"Authorization", "Basic " + Base64Encode("admin:nope")};
  bool ran = true;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(serve({wrong}, &ran).status, 302) << i;
  compare_.Take();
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
  ctx_.serverToken.clear();
  bool ran = true;
  serve({{"Authorization", "Bearer"}}, &ran);
  EXPECT_FALSE(ran);
  serve({{"Authorization", "Bearer "}}, &ran);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pv::server
