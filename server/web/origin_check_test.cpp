// Refusal of requests that a browser sent from a page of another origin.
#include "server/web/origin_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/base/process_log.h"

namespace pv::server {
namespace {

// Runs a table of header sets through `RefuseCrossOrigin` and `CrossOriginReason` and checks that
// both give the same verdict. Each case builds one request, passes it through a guarded handler
// that records whether it ran, then checks the recorded answer and the log. The log sink appends
// to the shared `gLogged`, which is therefore emptied before each case.
std::vector<std::string> gLogged;
// Copies the line into a string of its own, since the view need not outlive the call.
void captureLog(std::string_view line) { gLogged.emplace_back(line); }

TEST(OriginCheck, WhichBrowserRequestsCountAsForeign) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string own = "https://127.0.0.1:8443";
  struct Case {
    const char* name;
    Headers headers;
    bool allowed;
  } cases[] = {
      {"no browser headers (a script)", {{"Host", "127.0.0.1:8443"}}, true},
      {"Sec-Fetch-Site same-origin", {{"Host", "127.0.0.1:8443"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"Sec-Fetch-Site none (typed or bookmarked)", {{"Host", "127.0.0.1:8443"}, {"Sec-Fetch-Site", "none"}}, true},
      {"Sec-Fetch-Site same-site (another port)", {{"Host", "127.0.0.1:8443"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"Sec-Fetch-Site cross-site", {{"Host", "127.0.0.1:8443"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"Sec-Fetch-Site unknown value", {{"Host", "127.0.0.1:8443"}, {"Sec-Fetch-Site", "elsewhere"}}, false},
      {"Sec-Fetch-Site decides over Origin",
       {{"Host", "127.0.0.1:8443"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", own}},
       false},
      {"Origin the server's own", {{"Host", "127.0.0.1:8443"}, {"Origin", own}}, true},
      {"Origin in capitals", {{"Host", "127.0.0.1:8443"}, {"Origin", "HTTPS://127.0.0.1:8443"}}, true},
      {"Origin on another port", {{"Host", "127.0.0.1:8443"}, {"Origin", "https://127.0.0.1:8444"}}, false},
      {"Origin over http", {{"Host", "127.0.0.1:8443"}, {"Origin", "http://127.0.0.1:8443"}}, false},
      {"Origin another name of the host", {{"Host", "127.0.0.1:8443"}, {"Origin", "https://localhost:8443"}}, false},
      {"Origin null (sandboxed or file page)", {{"Host", "127.0.0.1:8443"}, {"Origin", "null"}}, false},
      {"Origin without a Host to compare", {{"Origin", own}}, false},
      {"default port written or not", {{"Host", "pv.example.org"}, {"Origin", "https://pv.example.org:443"}}, true},
      {"default port in Host only", {{"Host", "pv.example.org:443"}, {"Origin", "https://pv.example.org"}}, true},
      {"IPv6", {{"Host", "[::1]:8443"}, {"Origin", "https://[::1]:8443"}}, true},
      {"IPv6 other port", {{"Host", "[::1]:8443"}, {"Origin", "https://[::1]:9443"}}, false},
      {"Origin decides over Referer", {{"Host", "127.0.0.1:8443"}, {"Origin", "https://127.0.0.1:1"}, {"Referer", own + "/"}}, false},
      {"Referer of an own page", {{"Host", "127.0.0.1:8443"}, {"Referer", own + "/useradmin?x=1"}}, true},
      {"Referer of another port", {{"Host", "127.0.0.1:8443"}, {"Referer", "https://127.0.0.1:9000/evil.html"}}, false},
      {"Referer with user information", {{"Host", "127.0.0.1:8443"}, {"Referer", own + "@evil.example/"}}, false},
      {"Referer that is no address", {{"Host", "127.0.0.1:8443"}, {"Referer", "evil"}}, false},
  };
  SetLogSinkForTest(captureLog);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    http::Handler guarded = RefuseCrossOrigin([&ran](http::ResponseWriter& w, http::Request&) {
      ran = true;
      // A status other than the guard's 403, so the recorded answer shows which of the two wrote
      // it.
      w.writeHeader(302);
    });
    http::Request r;
    // A GET on purpose: the foreign cases must be refused whatever the method, because the guarded
    // route changes something.
    r.method = "GET";
    r.target = "/useradmin/bob/delete";
    for (const auto& [k, v] : c.headers) r.headers.add(k, v);
    http::ResponseRecorder w;
    gLogged.clear();
    guarded(w, r);
    EXPECT_EQ(ran, c.allowed);
    // Asks the rule directly as well, so a wrong verdict can be told apart from a guard that
    // ignores a right one.
    EXPECT_EQ(CrossOriginReason(r).has_value(), !c.allowed);
    if (c.allowed) {
      EXPECT_EQ(w.status, 302);
      EXPECT_TRUE(gLogged.empty());
      continue;
    }
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeaders.get("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(w.body.find("another site"), std::string::npos) << w.body;
    // Counted after both calls, so the guard logs once and the bare query adds nothing. It must
    // stop the test on failure, because the first element is read next.
    ASSERT_EQ(gLogged.size(), 1u);
    EXPECT_NE(gLogged[0].find("Refused GET /useradmin/bob/delete from another origin ("), std::string::npos)
        << gLogged[0];
  }
  SetLogSinkForTest(nullptr);
}

}  // namespace
}  // namespace pv::server
