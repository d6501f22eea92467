// Signed cookie sessions: encoding, refusals and the cookie's attributes.
#include "server/web/sessions.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pv::server {
namespace {

// Sixteen bytes, the length of the context's session key.
const std::string kKey = "0123456789abcdef";
// A fixed time lets the age limits be tested to the second.
constexpr std::int64_t kNow = 1800000000;

// Holds one value of each variant alternative. The quotes in the name exercise JSON escaping, and
// the number 0 would show up if it came back as false.
Session sample() {
  Session s;
  s.values["authenticated"] = true;
  s.values["role"] = std::int64_t{0};
  s.values["username"] = std::string("admin \"x\"");
  s.values["_flash"] = std::vector<std::string>{"one", "Failed: two"};
  return s;
}

TEST(SessionCookie, RoundTripKeepsTypes) {
  Session withId = sample();
  withId.id = "identity-1";
  auto value = EncodeSessionCookie(withId, kKey, kNow);
  ASSERT_TRUE(value.ok());
  auto back = DecodeSessionCookie(*value, kKey, kNow + 10);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->id, "identity-1");
  // Without an identity the payload has no "i", and decoding leaves the id empty.
  EXPECT_EQ(DecodeSessionCookie(*EncodeSessionCookie(sample(), kKey, kNow), kKey, kNow)->id, "");
  EXPECT_TRUE(back->Bool("authenticated"));
  // Checks the stored type directly, because Int("role") would return 0 even if the value were
  // lost or of another type.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(back->values.at("role")));
  EXPECT_EQ(back->Text("username"), "admin \"x\"");
  EXPECT_EQ(std::get<std::vector<std::string>>(back->values.at("_flash")),
            (std::vector<std::string>{"one", "Failed: two"}));
  // A text "true" is not the boolean true.
  Session text;
  text.values["authenticated"] = std::string("true");
  EXPECT_FALSE(DecodeSessionCookie(*EncodeSessionCookie(text, kKey, kNow), kKey, kNow)->Bool("authenticated"));
}

// Starts from one valid cookie and spoils one thing per case, with accepted values at both time
// limits as the counterpart. The "%%%" case keeps the old signature, so it already fails at the
// signature check.
TEST(SessionCookie, RefusedCookies) {
  std::string good = *EncodeSessionCookie(sample(), kKey, kNow);
  std::string payload = good.substr(0, good.find('.'));
  std::string forgedPayload = good;
  // Picks a letter that differs from the present one, so the payload is certain to change.
  forgedPayload[2] = forgedPayload[2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string value;
    std::int64_t now;
  } cases[] = {
      {"payload changed", forgedPayload, kNow},
      {"signed with another key", *EncodeSessionCookie(sample(), "fedcba9876543210", kNow), kNow},
      {"older than 30 days", good, kNow + 2592000 + 1},
      {"stamped more than a minute ahead", good, kNow - 61},
      {"no signature", payload, kNow},
      {"not base64", "%%%." + good.substr(good.find('.') + 1), kNow},
      {"empty", "", kNow},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeSessionCookie(c.value, kKey, c.now).ok()) << c.name;
  }
  // One second inside the refused cases above: 2592000 against 2592001, and 60 against 61.
  EXPECT_TRUE(DecodeSessionCookie(good, kKey, kNow + 2592000).ok()) << "30 days exactly still counts";
  EXPECT_TRUE(DecodeSessionCookie(good, kKey, kNow - 60).ok()) << "a minute of clock skew still counts";
}

TEST(SessionCookie, SaveSetsTheAttributesAndGetReadsItBack) {
  ServerContext ctx;
  ctx.sessionKey = kKey;
  http::ResponseRecorder w;
  Session s = sample();
  // The table entry must be for the same name as in sample(), since GetSession compares the two.
  s.id = ctx.sessions.Open("admin \"x\"", ctx.now(), 0).value();
  SaveSession(ctx, w, s);
  std::string cookie = w.header().get("Set-Cookie");
  ASSERT_EQ(cookie.rfind("session=", 0), 0u) << cookie;
  for (const char* attr : {"; Path=/;", "; Max-Age=1800;", "; HttpOnly", "; Secure", "; SameSite=Strict", "GMT"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr << " in " << cookie;
  }
  // Expires matches Max-Age.
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string expires = cookie.substr(cookie.find("Expires=") + 8);
  expires = expires.substr(0, expires.find(';'));
  // The clock is read here after SaveSession read it, so a second may have ticked over in between;
  // hence 1799 is accepted as well.
  EXPECT_TRUE(expires == HttpDate(now + 1800) || expires == HttpDate(now + 1799)) << expires;

  http::Request r;
  // Skips the 8 characters of "session=" and stops at the first attribute.
  std::string value = cookie.substr(8, cookie.find(';') - 8);
  // Neighbours on both sides make the lookup split the header and trim the spaces.
  r.headers.add("Cookie", "other=1; session=" + value + "; last=2");
  EXPECT_EQ(GetSession(ctx, r).Text("username"), "admin \"x\"");
  // Once its session ends, the same cookie is a new, empty session.
  ctx.sessions.End(s.id);
  EXPECT_TRUE(GetSession(ctx, r).values.empty());
  http::Request none;
  // No dot, so decoding refuses it before any signature is computed.
  none.headers.add("Cookie", "session=garbage");
  EXPECT_TRUE(GetSession(ctx, none).values.empty());
}

TEST(SessionCookie, TooLargeSaveIsIgnored) {
  ServerContext ctx;
  ctx.sessionKey = kKey;
  Session big;
  // The text itself is under the 4096 limit, but base64 turns every 3 bytes into 4 characters,
  // which makes more than 5300.
  big.values["_flash"] = std::vector<std::string>{std::string(4000, 'x')};
  EXPECT_FALSE(EncodeSessionCookie(big, kKey, kNow).ok());
  http::ResponseRecorder w;
  SaveSession(ctx, w, big);
  EXPECT_FALSE(w.header().has("Set-Cookie"));
}

TEST(HttpDate, Format) { EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT"); }

}  // namespace
}  // namespace pv::server
