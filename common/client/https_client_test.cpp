// The client against the kit's own HTTPS frame on loopback.
#include "common/client/https_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/http/https_server.h"
#include "common/secrets/certs.h"
#include "common/testing/temp_folder.h"

namespace pv::client {
namespace {

using namespace std::chrono_literals;

// Output of a shell command (for openssl's own view of a key).
std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A pipe that cannot be opened gives an empty string, the same as a command that prints nothing,
  // so a caller sees the failure only when it compares the result.
  if (!pipe) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class HttpsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pv::test::MakeTempFolder("pv_client_");
    ASSERT_FALSE(dir_.empty());
    ServerSettings s;
    // Port 0 lets the system pick a free port; url() asks the running server which one it got.
    s.port = 0;
    s.bindAddress = "127.0.0.1";
    s.certFile = (dir_ / "cert.pem").string();
    s.keyFile = (dir_ / "key.pem").string();
    ASSERT_TRUE(certs::Generate(s.certFile, s.keyFile, "127.0.0.1").ok());
    auto server = HttpsServer::Start(s, [](http::ResponseWriter& w, http::Request& r) {
      // The pause comes before any header is set, so a client with a 300 ms limit, or one
      // cancelled after 100 ms, gives up before it has an answer.
      if (r.path == "/slow") std::this_thread::sleep_for(2s);
      w.header().set("X-Method", r.method);
      w.header().set("X-Auth", r.headers.get("Authorization"));
      // The brackets tell a Content-Type that was sent empty ("[]") from one that was not sent
      // ("none").
      w.header().set("X-Type", r.headers.has("Content-Type") ? "[" + r.headers.get("Content-Type") + "]" : "none");
      if (r.path == "/stream") {
        // 2000 pieces of 1024 bytes with a pause of at least 1 ms after each make 2,048,000 bytes
        // over at least two seconds. A failed write, as when the client has left, ends the loop
        // early.
        for (int i = 0; i < 2000 && w.write(std::string(1024, 'x')); ++i) std::this_thread::sleep_for(1ms);
        return;
      }
      if (r.method == "POST") {
        auto body = r.readBody(1024);
        w.write(body.ok() ? body->data : "?");
        return;
      }
      w.write("hello " + r.path);
    });
    ASSERT_TRUE(server.ok()) << server.message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // A failed assertion in SetUp can leave the server unset, and gtest still runs TearDown then.
    if (server_) server_->Stop();
    std::filesystem::remove_all(dir_);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server_->port()) + path; }
  // The key pin of the certificate as openssl computes it (libcurl's documented recipe).
  std::string opensslPin() const {
    std::string cert = (dir_ / "cert.pem").string();
    return "sha256//" + commandOutput("openssl x509 -in '" + cert + "' -pubkey -noout | openssl pkey -pubin -outform der"
                                      " | openssl dgst -sha256 -binary | openssl enc -base64");
  }

  std::filesystem::path dir_;
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(HttpsClient, CallsWithMethodHeadersAndBody) {
  Answer a = Call({.method = "POST", .url = url("/x"), .body = "a=1", .headers = {"Authorization: Bearer t"}});
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "a=1");
  EXPECT_EQ(a.bytes, 3);
  EXPECT_EQ(a.headers["x-method"], "POST");
  EXPECT_EQ(a.headers["x-auth"], "Bearer t");
  EXPECT_EQ(a.headers["x-type"], "none") << "a body without a named type goes out without one";
  // The lower-case name checks that Call recognises the caller's header whatever its case;
  // otherwise it would also append its own empty "Content-Type:" entry.
  Answer typed = Call({.method = "POST", .url = url("/x"), .body = "{}", .headers = {"content-type: application/json"}});
  EXPECT_EQ(typed.headers["x-type"], "[application/json]");
  EXPECT_TRUE(a.tls.starts_with("TLSv1.3 ")) << a.tls;
  EXPECT_LE(a.headersAfter, a.firstByteAfter);
  EXPECT_LE(a.lastByteAfter, a.endedAfter);

  Answer head = Call({.method = "HEAD", .url = url("/y")});
  EXPECT_TRUE(head.ok()) << head.error;
  EXPECT_EQ(head.bytes, 0);
  EXPECT_EQ(head.headers["x-method"], "HEAD");
}

TEST_F(HttpsClient, ReportsThePeerKeyAndHonoursAPin) {
  Answer first = Call({.url = url("/a")});
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(first.peerKey, opensslPin());
  // The prefix "sha256//" has 8 characters, and the 32 bytes of a SHA-256 digest become 44 in
  // base64, padding included.
  ASSERT_EQ(first.peerKey.size(), 8 + 44u);

  Answer pinned = Call({.url = url("/b"), .pinnedKey = first.peerKey});
  EXPECT_TRUE(pinned.ok()) << pinned.error;
  EXPECT_EQ(pinned.body, "hello /b");

  // This has the form and length of a real pin, 43 + 1 characters after the prefix, so the call
  // fails on the comparison of keys and not on a malformed pin.
  std::string other = "sha256//" + std::string(43, 'A') + "=";
  Answer refused = Call({.url = url("/c"), .pinnedKey = other});
  EXPECT_FALSE(refused.answered);
  EXPECT_EQ(refused.status, 0);
  EXPECT_NE(refused.error.find("pinned public key"), std::string::npos) << refused.error;
}

TEST_F(HttpsClient, FailuresCarryLibcurlsDescriptionAndTheirKind) {
  struct Case {
    Request request;
    std::string error;  // empty: only the kind is checked
    CallFailure failure;
  } cases[] = {
      {{.url = url("/slow"), .limit = 300ms}, "Timeout was reached", CallFailure::kTimedOut},
      {{.url = "file:///etc/hostname"}, "Unsupported protocol", CallFailure::kOther},
      {{.url = "ftp://127.0.0.1/"}, "Unsupported protocol", CallFailure::kOther},
      {{.url = "https://127.0.0.1:1/"}, "", CallFailure::kRefused},
      {{.url = url("/c"), .pinnedKey = "sha256//" + std::string(43, 'A') + "="}, "", CallFailure::kPinMismatch},
  };
  for (const Case& c : cases) {
    Answer a = Call(c.request);
    if (!c.error.empty()) {
      EXPECT_EQ(a.error, c.error) << c.request.url;
    }
    EXPECT_FALSE(a.ok()) << c.request.url;
    EXPECT_EQ(a.failure, c.failure) << c.request.url << ": " << a.error;
    EXPECT_FALSE(a.answered);
  }
  EXPECT_EQ(Call({.url = url("/x")}).failure, CallFailure::kNone);
}

TEST_F(HttpsClient, CountsWithoutKeepingAndStopsAtItsTime) {
  // The stop time is looked at in onBody, as data arrives. Returning 0 there makes libcurl report
  // a write error, which Call takes as success because `stopped` is set.
  Answer counted = Call({.url = url("/stream"), .keepBody = false, .stopAt = Clock::now() + 300ms});
  EXPECT_TRUE(counted.ok()) << counted.error;
  EXPECT_TRUE(counted.stopped);
  EXPECT_TRUE(counted.body.empty());
  EXPECT_GT(counted.bytes, 0);
  EXPECT_LT(counted.bytes, 2000 * 1024);
  // The whole stream needs at least two seconds, so ending within 1.5 shows that the transfer was
  // cut short.
  EXPECT_LT(counted.endedAfter, 1500ms);
}

TEST_F(HttpsClient, ACancelledCallEndsBeforeItsLimit) {
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  Answer a = Call({.url = url("/slow"), .limit = 30s, .cancel = &cancel});
  // The thread writes to `cancel` by reference, so it must be joined before that goes out of
  // scope; destroying a thread that is still joinable would end the whole program.
  canceller.join();
  EXPECT_EQ(a.error, "Operation was aborted by an application callback");
  EXPECT_FALSE(a.answered);
  // A flag that stays false changes nothing.
  std::atomic<bool> never{false};
  EXPECT_TRUE(Call({.url = url("/x"), .cancel = &never}).ok());
}

TEST_F(HttpsClient, IgnoresProxySettings) {
  // All three variables name a port where no proxy is expected to listen, so a call that followed
  // one of them would fail to connect.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  Answer a = Call({.url = url("/p")});
  // The environment belongs to the whole process, so the variables are removed before later tests
  // run.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(a.body, "hello /p");
}

}  // namespace
}  // namespace pv::client
