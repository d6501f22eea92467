// The discarding download against scripted plain-HTTP answers and the kit's HTTPS frame, on loopback.
#include "common/client/stream_download.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/http/https_server.h"
#include "common/secrets/certs.h"
#include "common/testing/temp_folder.h"

namespace pv::client {
namespace {

using namespace std::chrono_literals;

// One plain-HTTP connection on a free loopback port: reads the request head, sends `script`,
// then holds the connection for `hold` (a stalled peer) and closes it. Its thread lasts until the
// peer is destroyed, so that a count of the process's threads sees it all along.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string script, std::chrono::milliseconds hold = 0ms) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script), hold] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      ::send(fd, script.data(), script.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(hold);
      ::close(fd);
      if (int other = ::accept(listener_, nullptr, nullptr); other >= 0) ::close(other);  // until shut down
    });
  }
  ~ScriptedPeer() {
    finish();
    ::close(listener_);
  }
  std::string url(const std::string& path = "/rest/v1/testdata?seconds=1") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request as the peer read it (after the answer was sent).
  std::string request() {
    finish();
    return request_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;

  void finish() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
};

// The threads of this process now, less those on their way out (Linux): a thread just joined can
// still be listed for a moment, with the kernel's "exiting" flag (PF_EXITING) set.
std::size_t threadCount() {
  std::size_t live = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // gone meanwhile
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, group = 0, session = 0, tty = 0, terminalGroup = 0;
    unsigned long flags = 0;
    if (fields >> state >> ppid >> group >> session >> tty >> terminalGroup >> flags && !(flags & 0x4)) ++live;
  }
  return live;
}

// A body of `n` bytes in chunks of 100,000 (the last one shorter).
std::string chunked(std::size_t n) {
  std::string out;
  for (std::size_t left = n; left > 0;) {
    std::size_t piece = std::min<std::size_t>(left, 100000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece);
    out += size + std::string(piece, 'c') + "\r\n";
    left -= piece;
  }
  return out + "0\r\n\r\n";
}

TEST(StreamDownload, CountsEveryBodyFramingAlikeAndJudgesItsEnd) {
  // Several megabytes fill every buffer of the receiving side more than once before the end.
  const std::size_t kLong = 5 * 1024 * 1024 + 1;
  struct Case {
    const char* name;
    std::string script;
    long status;
    std::int64_t bytes;
    bool whole;
  } cases[] = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 200, 10, true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\n", 200, 10, true},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789", 200, 10, true},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200, 3, true},
      {"refusal, answered", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 5\r\n\r\nnope\n", 401, 5, true},
      {"chunked cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n10\r\nefg", 200, 7, false},
      {"sized cut off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 200, 10, false},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nzz\r\n", 200, 4, false},
      {"long sized", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLong) + "\r\n\r\n" +
       std::string(kLong, 's'), 200, static_cast<std::int64_t>(kLong), true},
      {"long chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(kLong), 200,
       static_cast<std::int64_t>(kLong), true},
      {"long sized cut off", "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n" + std::string(kLong, 's'), 200,
       static_cast<std::int64_t>(kLong), false},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(c.script);
    Answer a = DownloadDiscarding(peer.url(), {"Authorization: Bearer tok"}, 5s);
    EXPECT_TRUE(a.answered) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.bytes, c.bytes) << c.name;
    EXPECT_EQ(a.ok(), c.whole) << c.name << ": " << a.error;
    EXPECT_TRUE(a.body.empty()) << c.name;
    EXPECT_GT(a.headersAfter.count(), 0) << c.name;
    EXPECT_GE(a.endedAfter, a.headersAfter) << c.name;
    std::string request = peer.request();
    EXPECT_TRUE(request.starts_with("GET /rest/v1/testdata?seconds=1 HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:"), std::string::npos) << request;
  }
}

TEST(StreamDownload, NoAnswerMeansNotAnsweredAndARedirectIsNotFollowed) {
  {
    ScriptedPeer silent("");
    Answer a = DownloadDiscarding(silent.url(), {}, 5s);
    EXPECT_FALSE(a.answered);
    EXPECT_FALSE(a.ok());
  }
  {
    ScriptedPeer garbage("SSH-2.0-OpenSSH\r\n\r\n");
    Answer a = DownloadDiscarding(garbage.url(), {}, 5s);
    EXPECT_FALSE(a.answered);
    EXPECT_FALSE(a.ok());
  }
  {
    Answer a = DownloadDiscarding("http://no-such-host.invalid/rest/v1/testdata", {}, 5s);
    EXPECT_FALSE(a.answered);
    EXPECT_NE(a.error.find("no-such-host.invalid"), std::string::npos) << a.error;
  }
  {
    ScriptedPeer redirect("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
    Answer a = DownloadDiscarding(redirect.url(), {}, 5s);
    EXPECT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.bytes, 0);
  }
}

TEST(StreamDownload, TheLimitCoversAStalledBodyAndKeepsWhatArrived) {
  ScriptedPeer stall("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", 3s);
  auto t0 = Clock::now();
  Answer a = DownloadDiscarding(stall.url(), {}, 300ms);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(a.answered);
  EXPECT_FALSE(a.ok());
  EXPECT_NE(a.error.find("Timeout"), std::string::npos) << a.error;
  EXPECT_EQ(a.bytes, 10);
}

// Bytes are received on a thread of the download's own; every way out stops and joins it, also
// when it waits on a quiet socket or on buffers the parser no longer takes.
TEST(StreamDownload, EveryWayOutJoinsTheReceivingThread) {
  const std::string megabytes(4 * 1024 * 1024, 'j');
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds hold, limit;
    std::int64_t bytes;
    const char* error;
  } cases[] = {
      {"whole, connection kept", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 300ms, 5s, 10, ""},
      {"cut off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 0ms, 5s, 10, "partial"},
      {"stalled past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 1s, 400ms, 10,
       "Timeout"},
      {"bad framing, megabytes behind", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + megabytes, 0ms,
       5s, 0, "partial"},
  };
  for (int round = 0; round < 3; ++round) {  // downloads in a row leave nothing behind either
    for (const Case& c : cases) {
      ScriptedPeer peer(c.script, c.hold);
      std::size_t before = threadCount();
      Answer a = DownloadDiscarding(peer.url(), {}, c.limit);
      EXPECT_EQ(threadCount(), before) << c.name;
      EXPECT_TRUE(a.answered) << c.name;
      EXPECT_EQ(a.bytes, c.bytes) << c.name;
      EXPECT_NE(a.error.find(c.error), std::string::npos) << c.name << ": " << a.error;
      EXPECT_EQ(a.ok(), *c.error == '\0') << c.name;
    }
  }
}

TEST(StreamDownload, RefusesWhatIsNotAPlainWebAddressBeforeConnecting) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::string hostPort = peer.url("").substr(7);
  for (const std::string& url : std::vector<std::string>{"not a uri at all", "file:///etc/passwd", "ftp://" + hostPort + "/", "http://",
                          "http://" + hostPort + "/a b", "http://" + hostPort + "/a\r\nX-Injected: 1",
                          "http://user:pw@" + hostPort + "/", "http://127.0.0.1:99999/", "http://127.0.0.1:/"}) {
    Answer a = DownloadDiscarding(url, {}, 2s);
    EXPECT_FALSE(a.answered) << url;
    EXPECT_FALSE(a.ok()) << url;
  }
  Answer injected = DownloadDiscarding(peer.url(), {"Authorization: Bearer a\r\nX-Injected: 1"}, 2s);
  EXPECT_FALSE(injected.ok());
  // The peer saw no request that named it: close it with one that does.
  Answer a = DownloadDiscarding(peer.url(), {}, 2s);
  EXPECT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(peer.request().find("X-Injected"), std::string::npos);
}

TEST(StreamDownload, ProxySettingsOfTheEnvironmentAreIgnored) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  Answer a = DownloadDiscarding(peer.url(), {}, 2s);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(a.bytes, 2);
}

// Over TLS from the kit's own frame: a long chunked stream read whole, and one cut off by the
// frame's write limit reported broken with what arrived.
TEST(StreamDownload, ReadsTheFramesStreamOverTls) {
  std::filesystem::path dir = pv::test::MakeTempFolder("pv_download_");
  ASSERT_FALSE(dir.empty());
  ServerSettings s;
  s.port = 0;
  s.bindAddress = "127.0.0.1";
  s.certFile = (dir / "cert.pem").string();
  s.keyFile = (dir / "key.pem").string();
  s.writeTimeout = 1s;
  ASSERT_TRUE(certs::Generate(s.certFile, s.keyFile, "127.0.0.1").ok());
  const std::string piece(100000, 'x');
  auto server = HttpsServer::Start(s, [&](http::ResponseWriter& w, http::Request& r) {
    w.header().set("X-Auth", r.headers.get("Authorization"));
    int pieces = r.path == "/endless" ? 1 << 30 : 50;
    for (int i = 0; i < pieces && w.write(piece); ++i)
      if (r.path == "/endless") std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(server.ok()) << server.message();
  std::string base = "https://127.0.0.1:" + std::to_string((*server)->port());

  Answer whole = DownloadDiscarding(base + "/fifty", {"Authorization: Bearer t"}, 10s);
  EXPECT_TRUE(whole.ok()) << whole.error;
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.bytes, 50 * 100000);
  EXPECT_TRUE(whole.tls.starts_with("TLSv1.3")) << whole.tls;

  Answer cut = DownloadDiscarding(base + "/endless", {}, 10s);
  EXPECT_TRUE(cut.answered);
  EXPECT_FALSE(cut.ok());
  EXPECT_GT(cut.bytes, 100000);
  EXPECT_LT(cut.endedAfter, 5s);
  (*server)->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pv::client
