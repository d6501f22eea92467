// Tests of the HTTPS listener over loopback with an in-process OpenSSL client: TLS settings,
// answer framing, keep-alive, body limits, deadlines and concurrency.
#include "common/http/https_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/secrets/certs.h"
#include "common/base/process_log.h"
#include "common/testing/temp_folder.h"

namespace pv {
namespace {

using namespace std::chrono_literals;

// Log lines captured while a test runs.
std::mutex gLogMu;
std::vector<std::string> gLog;
void captureLog(std::string_view line) {
  std::lock_guard lock(gLogMu);
  gLog.emplace_back(line);
}
bool logContains(const std::string& text) {
  std::lock_guard lock(gLogMu);
  for (const auto& l : gLog)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// TLS options of the test client.
struct ClientTls {
  int minVersion = TLS1_2_VERSION, maxVersion = 0;
  std::string ciphers;      // TLS 1.2 list; "" = OpenSSL's default
  std::string groups;       // "" = default
  std::string alpn;         // wire-format list, e.g. "\x02h2"
  std::string suites13;     // TLS 1.3 suites in the client's order; "" = OpenSSL's default
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool complete = false;  // the body ended as its framing says
};

// A TCP connection to 127.0.0.1 from `source` (another loopback address, to stand for another
// client), or -1.
int connectFrom(uint16_t port, const char* source = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A blocking TLS client over one TCP connection to 127.0.0.1.
class Client {
 public:
  explicit Client(uint16_t port, const ClientTls& tls = {}, const char* source = "127.0.0.1") {
    error_ = connect(port, tls, source);
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // "" when connected and the handshake succeeded, else the failure.
  const std::string& error() const { return error_; }

  SSL* ssl() { return ssl_; }

  bool send(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }

  // Sends a request and reads its answer; `head` for HEAD (no body whatever the headers say).
  Response fetch(std::string_view request, bool head = false) {
    if (!send(request)) return {};
    return read(head);
  }

  // Reads one answer.
  Response read(bool head = false) {

    Response r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return r;
    std::string block = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = block.find("\r\n");
    std::string statusLine = block.substr(0, lineEnd);
    r.status = std::atoi(statusLine.substr(9, 3).c_str());
    for (size_t pos = lineEnd; pos != std::string::npos && pos < block.size();) {
      size_t next = block.find("\r\n", pos + 2);
      std::string line = block.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(colon + 2);
      pos = next;
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) {
      r.complete = true;
      return r;
    }
    if (auto te = r.headers.find("transfer-encoding"); te != r.headers.end() && te->second == "chunked") {
      for (;;) {
        while ((end = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return r;
        size_t n = std::stoul(buf_.substr(0, end), nullptr, 16);
        buf_.erase(0, end + 2);
        while (buf_.size() < n + 2)
          if (!fill()) return r;
        r.body.append(buf_, 0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
      r.complete = true;
    } else if (r.headers.count("content-length")) {
      size_t n = std::stoul(r.headers["content-length"]);
      while (buf_.size() < n)
        if (!fill()) return r;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      r.complete = true;
    } else {
      while (fill()) {
      }
      r.body = buf_;
      buf_.clear();
      r.complete = true;
    }
    return r;
  }

  // True when the server has closed the connection (no further bytes).
  bool closedByServer() { return buf_.empty() && !fill(); }

 private:
  std::string connect(uint16_t port, const ClientTls& tls, const char* source) {
    fd_ = connectFrom(port, source);
    if (fd_ < 0) return "connect failed";
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx_, 0);  // let the client offer old versions, so the server refuses them
    SSL_CTX_set_min_proto_version(ctx_, tls.minVersion);
    if (tls.maxVersion) SSL_CTX_set_max_proto_version(ctx_, tls.maxVersion);
    if (!tls.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, tls.ciphers.c_str());
    if (!tls.groups.empty()) SSL_CTX_set1_groups_list(ctx_, tls.groups.c_str());
    if (!tls.suites13.empty()) SSL_CTX_set_ciphersuites(ctx_, tls.suites13.c_str());
    ssl_ = SSL_new(ctx_);
    if (!tls.alpn.empty())
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(tls.alpn.data()),
                          static_cast<unsigned>(tls.alpn.size()));
    SSL_set_fd(ssl_, fd_);
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return std::string("handshake failed: ") + buf;
    }
    return "";
  }

  bool fill() {
    char tmp[16384];
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  std::string error_;
};

// Pieces of a streamed answer whose sizes straddle the TLS record size (16 KiB) and the size past
// which writes go through the send pipe (256 KiB), small after large and large last, each byte
// telling its position, so a piece sent twice, lost or out of order shows in the body.
const std::vector<size_t> kPieceSizes = {70000, 1, 16383, 16384, 16385, 300000, 5, 40000, 32768, 1 << 20};
std::string positionalBytes(size_t from, size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) * 7 % 26);
  return s;
}

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

std::atomic<bool> streamEnded{false};

// The handler the tests talk to, one behaviour per path.
void testHandler(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/small") {
    w.write("hello");
  } else if (r.path == "/big") {
    std::string piece(1000, 'b');
    for (int i = 0; i < 200; ++i) w.write(piece);
  } else if (r.path == "/body") {
    auto body = r.readBody(16);
    if (!body.ok()) return http::Error(w, body.message(), 400);
    w.write(std::to_string(body->data.size()) + " " + body->data + (body->tooLarge ? " tooLarge" : ""));
  } else if (r.path == "/stream") {
    // "block=N" writes N bytes at a time (default 64 KiB); "/stream" ends when a write fails.
    std::size_t size = r.rawQuery.starts_with("block=") ? std::stoul(r.rawQuery.substr(6)) : 64 << 10;
    std::string block(size, 's');
    while (w.write(block)) {
    }
    streamEnded = true;
  } else if (r.path == "/quarters") {
    std::string quarter(256 << 10, 'q');
    for (int i = 0; i < 4; ++i) w.write(quarter);
  } else if (r.path == "/pieces") {
    // "declare=N" sets a Content-Length of N, shorter than what the handler writes.
    if (r.rawQuery.starts_with("declare=")) w.header().set("Content-Length", r.rawQuery.substr(8));
    size_t at = 0;
    for (size_t n : kPieceSizes) {
      w.write(positionalBytes(at, n));
      at += n;
    }
  } else if (r.path == "/status204") {
    w.writeHeader(204);
  } else if (r.path == "/created") {
    w.writeHeader(201);
  } else if (r.path == "/echo") {
    w.header().set("Content-Type", "text/x-test");
    w.write(r.method + " " + r.target + " " + r.path + " " + r.rawQuery + " " + std::to_string(r.versionMinor) + " " +
            r.headers.get("X-Test"));
  } else if (r.path == "/fieldsizes") {
    std::string sizes;
    for (const auto& [k, v] : r.headers.entries()) {
      if (k.starts_with("X-Big-")) sizes += std::to_string(v.size()) + ",";
    }
    w.write(sizes);
  } else if (r.path == "/remote") {
    w.write(r.remoteAddr);
  } else if (r.path == "/abort") {
    w.write("partial");
    w.abort();
  } else if (r.path == "/throw") {
    throw std::runtime_error("handler failure");
  } else {
    http::Error(w, "404 page not found", 404);
  }
}

class HttpsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = pv::test::MakeTempFolder("pv_https_test_");
    ASSERT_FALSE(dir_.empty());
    SetLogSinkForTest(captureLog);
    std::signal(SIGPIPE, SIG_IGN);  // the client writes into connections the server has cut
    ASSERT_TRUE(certs::Generate((dir_ / "cert.pem").string(), (dir_ / "key.pem").string(), "127.0.0.1,localhost").ok());
  }
  static void TearDownTestSuite() {
    SetLogSinkForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }

  ServerSettings settings() {
    ServerSettings s;
    s.port = 0;
    s.bindAddress = "127.0.0.1";
    s.certFile = (dir_ / "cert.pem").string();
    s.keyFile = (dir_ / "key.pem").string();
    return s;
  }

  void start(ServerSettings s, http::Handler h = testHandler) {
    auto r = HttpsServer::Start(s, std::move(h));
    ASSERT_TRUE(r.ok()) << r.message();
    server_ = std::move(r.value());
  }

  static inline std::filesystem::path dir_;
  std::unique_ptr<HttpsServer> server_;
};

struct TlsCase {
  const char* name;
  ClientTls tls;
  bool ok;
  int cipher = 0;            // expected IANA id of the suite, 0 = not checked
  int version = 0;
  int groupNid = 0;
  const char* alpn = nullptr;  // expected selection; "" = none
};

TEST_F(HttpsServerTest, TlsSettings) {
  start(settings());
  const TlsCase cases[] = {
      {"tls1.1 only", {TLS1_1_VERSION, TLS1_1_VERSION, "", "", ""}, false},
      {"tls1.2 other suites", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA", "", ""}, false},
      {"tls1.2 server preference",
       {TLS1_2_VERSION, TLS1_2_VERSION, "AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384", "", ""}, true, 0xC030,
       TLS1_2_VERSION},
      {"tls1.2 rsa kx only", {TLS1_2_VERSION, TLS1_2_VERSION, "AES256-GCM-SHA384", "", ""}, true, 0x009D,
       TLS1_2_VERSION},
      // TLS 1.3: the server's order (AES-256-GCM first) whatever the client prefers, and each of
      // the three standard suites accepted alone.
      {"tls1.3", {TLS1_3_VERSION, 0, "", "", "", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"}, true, 0x1302,
       TLS1_3_VERSION},
      {"tls1.3 aes128 only", {TLS1_3_VERSION, 0, "", "", "", "TLS_AES_128_GCM_SHA256"}, true, 0x1301, TLS1_3_VERSION},
      {"tls1.3 chacha only", {TLS1_3_VERSION, 0, "", "", "", "TLS_CHACHA20_POLY1305_SHA256"}, true, 0x1303,
       TLS1_3_VERSION},
      {"tls1.3 x25519 only", {TLS1_3_VERSION, 0, "", "X25519", ""}, false},
      {"tls1.3 x25519 then p256", {TLS1_3_VERSION, 0, "", "X25519:P-256", ""}, true, 0, TLS1_3_VERSION,
       NID_X9_62_prime256v1},
      {"alpn h2 and http/1.1", {TLS1_2_VERSION, 0, "", "", std::string("\x02h2\x08http/1.1", 12)}, true, 0, 0, 0,
       "http/1.1"},
      {"alpn h2 only", {TLS1_2_VERSION, 0, "", "", std::string("\x02h2", 3)}, true, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(gLogMu);
      gLog.clear();
    }
    Client cl(server_->port(), c.tls);
    const std::string& err = cl.error();
    if (!c.ok) {
      EXPECT_NE(err, "");
      // The refusal is the server's: it logs it and goes on serving.
      for (int i = 0; i < 100 && !logContains("http: TLS handshake error from 127.0.0.1:"); ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(logContains("http: TLS handshake error from 127.0.0.1:"));
      continue;
    }
    ASSERT_EQ(err, "");
    if (c.cipher) {
      EXPECT_EQ(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(cl.ssl())), c.cipher);
    }
    if (c.version) {
      EXPECT_EQ(SSL_version(cl.ssl()), c.version);
    }
    if (c.groupNid) {
      EXPECT_EQ(SSL_get_negotiated_group(cl.ssl()), c.groupNid);
    }
    if (c.alpn) {
      const unsigned char* p = nullptr;
      unsigned n = 0;
      SSL_get0_alpn_selected(cl.ssl(), &p, &n);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), c.alpn);
    }
    Response r = cl.fetch(get("/small"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
  }
}

TEST_F(HttpsServerTest, PlainHttpOnTlsPortIsTold) {
  start(settings());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server_->port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string request = get("/small");
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

TEST_F(HttpsServerTest, FramesAnswersAndKeepsConnectionAlive) {
  start(settings());
  Client cl(server_->port());
  ASSERT_EQ(cl.error(), "");

  Response small = cl.fetch(get("/small"));
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.headers["content-length"], "5");
  EXPECT_EQ(small.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(small.headers["date"].size(), 29u) << small.headers["date"];  // "Mon, 02 Jan 2006 15:04:05 GMT"
  EXPECT_EQ(small.headers.count("connection"), 0u);

  // Over 64 KiB: streamed in chunks on the same connection.
  Response big = cl.fetch(get("/big"));
  EXPECT_EQ(big.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(big.headers.count("content-length"), 0u);
  EXPECT_TRUE(big.complete);
  EXPECT_EQ(big.body, std::string(200000, 'b'));

  // HEAD: headers with the length the body would have, no body; the connection stays in step.
  Response head = cl.fetch("HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "5");

  // Request fields as the handler sees them; an explicit Content-Type is kept.
  Response echo = cl.fetch(get("/echo%41?a=1&b=%20", "X-Test: yes\r\n"));
  EXPECT_EQ(echo.status, 404);  // "/echoA" is not a path of the handler: the path is decoded
  echo = cl.fetch(get("/echo?a=1&b=%20", "X-Test: yes\r\n"));
  EXPECT_EQ(echo.headers["content-type"], "text/x-test");
  EXPECT_EQ(echo.body, "GET /echo?a=1&b=%20 /echo a=1&b=%20 1 yes");

  // No body at all: 204 has no length; a status-only answer elsewhere gets Content-Length 0.
  Response noContent = cl.fetch(get("/status204"));
  EXPECT_EQ(noContent.status, 204);
  EXPECT_EQ(noContent.headers.count("content-length"), 0u);
  Response created = cl.fetch(get("/created"));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.headers["content-length"], "0");
  EXPECT_EQ(created.headers.count("content-type"), 0u);

  // "Connection: close" is answered in kind and the server closes.
  Response last = cl.fetch(get("/small", "Connection: close\r\n"));
  EXPECT_EQ(last.body, "hello");
  EXPECT_EQ(last.headers["connection"], "close");
  EXPECT_TRUE(cl.closedByServer());
}

TEST_F(HttpsServerTest, StreamedPiecesArriveWholeAndInOrder) {
  start(settings());
  Client cl(server_->port());
  ASSERT_EQ(cl.error(), "");
  size_t total = 0;
  for (size_t n : kPieceSizes) total += n;
  struct Case {
    std::string query, length, body;
  };
  for (const Case& c : {Case{"", "", positionalBytes(0, total)},
                        Case{"declare=" + std::to_string(total - 1000), std::to_string(total - 1000),
                             positionalBytes(0, total - 1000)}}) {
    SCOPED_TRACE(c.query);
    Response r = cl.fetch(get("/pieces?" + c.query));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], c.length);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), c.body.size());
    EXPECT_TRUE(r.body == c.body);
  }
  EXPECT_EQ(cl.fetch(get("/small")).body, "hello");  // the connection is still in step
}

// A chunk's header and trailer ride in the records of its body: large writes produce no record of
// a few bytes (seen by the client's record callback, TLS 1.2 so that no session ticket shows).
TEST_F(HttpsServerTest, LargeWritesGoOutInRecordsOfEvenSize) {
  start(settings());
  Client cl(server_->port(), ClientTls{.maxVersion = TLS1_2_VERSION});
  ASSERT_EQ(cl.error(), "");
  static std::vector<size_t> records;
  records.clear();
  SSL_set_msg_callback(cl.ssl(), [](int write, int, int type, const void* buf, size_t len, SSL*, void*) {
    auto* b = static_cast<const unsigned char*>(buf);
    if (!write && type == SSL3_RT_HEADER && len == 5 && b[0] == SSL3_RT_APPLICATION_DATA)
      records.push_back(static_cast<size_t>(b[3]) << 8 | b[4]);
  });
  Response r = cl.fetch(get("/quarters"));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, std::string(1 << 20, 'q'));
  size_t small = std::count_if(records.begin(), records.end(), [](size_t n) { return n < 1024; });
  EXPECT_LE(small, 2u) << "only the header block and the last chunk may be small";
  EXPECT_GE(records.size(), 64u);
}

TEST_F(HttpsServerTest, Http10KeepAliveRules) {
  start(settings());
  Client cl(server_->port());
  ASSERT_EQ(cl.error(), "");
  Response r = cl.fetch("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(r.headers["connection"], "keep-alive");
  EXPECT_EQ(r.body, "hello");
  // A long HTTP/1.0 answer cannot be chunked: it runs until the close.
  r = cl.fetch("GET /big HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(r.body, std::string(200000, 'b'));
}

struct BodyCase {
  const char* name;
  std::string request;
  std::string answer;
  bool keptAlive;
};

TEST_F(HttpsServerTest, BodyReaderLimit) {
  start(settings());
  const BodyCase cases[] = {
      {"under the limit", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", "5 abcde", true},
      {"exactly the limit", "POST /body HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef", "16 0123456789abcdef",
       true},
      {"over the limit", "POST /body HTTP/1.1\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'x'),
       "16 " + std::string(16, 'x') + " tooLarge", false},
      {"chunked", "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "5 abcde",
       true},
      {"chunked over the limit",
       "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'y') + "\r\n1\r\nz\r\n0\r\n\r\n",
       "16 " + std::string(16, 'y') + " tooLarge", false},
      // A body the handler never reads is skipped so the connection can carry the next request.
      {"unread body", "POST /small HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'u'), "hello", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(server_->port());
    ASSERT_EQ(cl.error(), "");
    Response r = cl.fetch(c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.headers.count("connection") == 0, c.keptAlive);
    if (c.keptAlive) {
      EXPECT_EQ(cl.fetch(get("/small")).body, "hello");
    } else {
      EXPECT_TRUE(cl.closedByServer());
    }
  }
}

TEST_F(HttpsServerTest, ExpectContinue) {
  start(settings());
  Client cl(server_->port());
  ASSERT_EQ(cl.error(), "");
  // The interim answer comes only when the handler reads the body.
  Response interim = cl.fetch("POST /body HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(interim.status, 100);
  Response r = cl.fetch("xyz");
  EXPECT_EQ(r.body, "3 xyz");

  // A handler that ignores the body: no 100, and the connection is not reused.
  r = cl.fetch("POST /small HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["connection"], "close");
}

TEST_F(HttpsServerTest, HeaderLimitHoldsForTheWholeBlockNotPerField) {
  struct Case {
    const char* name;
    std::vector<size_t> fields;  // sizes of the X-Big-<i> values
    int status;
  };
  const Case cases[] = {
      {"one field of 40 KiB", {40 << 10}, 200},
      {"60 KB over 15 fields", std::vector<size_t>(15, 4000), 200},
      {"one field of 70 KiB", {70 << 10}, 431},
      {"70 KiB over 20 fields", std::vector<size_t>(20, 3584), 431},
  };
  start(settings());  // the default limit of 64 KiB
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string extra, expected;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      extra += "X-Big-" + std::to_string(i) + ": " + std::string(c.fields[i], 'h') + "\r\n";
      expected += std::to_string(c.fields[i]) + ",";
    }
    Client cl(server_->port());
    ASSERT_EQ(cl.error(), "");
    Response r = cl.fetch(get("/fieldsizes", extra));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, expected);
    } else {
      EXPECT_TRUE(cl.closedByServer());
    }
  }
  // A smaller limit holds the same way.
  server_->Stop();
  ServerSettings s = settings();
  s.maxHeaderBytes = 1024;
  start(s);
  Client cl(server_->port());
  ASSERT_EQ(cl.error(), "");
  EXPECT_EQ(cl.fetch(get("/small", "X-Big: " + std::string(4000, 'h') + "\r\n")).status, 431);
}

TEST_F(HttpsServerTest, ReadDeadlineCutsTricklingClient) {
  for (bool headerLimit : {false, true}) {
    SCOPED_TRACE(headerLimit ? "header deadline" : "read deadline");
    ServerSettings s = settings();
    (headerLimit ? s.headerTimeout : s.readTimeout) = 1s;
    start(s);
    Client cl(server_->port());
    ASSERT_EQ(cl.error(), "");
    // One byte every 100 ms would take about 4 s for this request; each byte comes well within
    // any per-read limit, but the 1 s deadline covers the whole header, so the server cuts it off.
    std::string request = get("/small", "X-Pad: " + std::string(20, 'p') + "\r\n");
    size_t sent = 0;
    for (; sent < request.size(); ++sent) {
      if (!cl.send(request.substr(sent, 1))) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_LT(sent, request.size());
    EXPECT_EQ(cl.read().status, 0);  // closed without an answer
    server_->Stop();
  }
}

TEST_F(HttpsServerTest, IdleKeptAliveConnectionIsClosed) {
  ServerSettings s = settings();
  s.idleTimeout = 1s;
  start(s);
  Client cl(server_->port());
  ASSERT_EQ(cl.error(), "");
  EXPECT_EQ(cl.fetch(get("/small")).body, "hello");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(cl.closedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);  // well before the client's own 10 s limit
}

// Small writes are sent by the connection's thread, large ones by its send pipe; either way the
// write deadline ends the stream, for a client that reads and for one that has stopped reading.
TEST_F(HttpsServerTest, WriteDeadlineCutsLongStream) {
  ServerSettings s = settings();
  s.writeTimeout = 1s;
  start(s);
  for (std::size_t block : {std::size_t{64} << 10, std::size_t{512} << 10}) {
    for (bool reading : {true, false}) {
      SCOPED_TRACE(std::to_string(block) + (reading ? " reading" : " not reading"));
      streamEnded = false;
      Client cl(server_->port());
      ASSERT_EQ(cl.error(), "");
      ASSERT_TRUE(cl.send(get("/stream?block=" + std::to_string(block))));
      if (!reading) {
        auto until = std::chrono::steady_clock::now() + 8s;
        while (!streamEnded && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(streamEnded.load()) << "the handler's writes went on past the deadline";
      }
      Response r = cl.read();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
      EXPECT_GT(r.body.size(), 64u << 10);
      EXPECT_FALSE(r.complete);  // the chunked body is broken off, not ended
    }
  }
}

TEST_F(HttpsServerTest, BlockingHandlerDoesNotStallOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blockedDone{false};
  start(settings(), [&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/block") {
      released.wait_for(10s);
      blockedDone = true;
      w.write("unblocked");
      return;
    }
    testHandler(w, r);
  });
  Client first(server_->port());
  ASSERT_EQ(first.error(), "");
  ASSERT_TRUE(first.send(get("/block")));

  Client second(server_->port());
  ASSERT_EQ(second.error(), "");
  EXPECT_EQ(second.fetch(get("/small")).body, "hello");
  EXPECT_FALSE(blockedDone.load());  // answered while the first handler still blocks
  release.set_value();
  EXPECT_EQ(first.read().body, "unblocked");
}

TEST_F(HttpsServerTest, AbortAndThrowCloseWithoutAnswer) {
  start(settings());
  for (const char* path : {"/abort", "/throw"}) {
    SCOPED_TRACE(path);
    Client cl(server_->port());
    ASSERT_EQ(cl.error(), "");
    EXPECT_EQ(cl.fetch(get(path)).status, 0);
  }
  EXPECT_TRUE(logContains("http: panic serving 127.0.0.1:"));
  // The server goes on.
  Client cl(server_->port());
  ASSERT_EQ(cl.error(), "");
  EXPECT_EQ(cl.fetch(get("/small")).body, "hello");
}

TEST_F(HttpsServerTest, StopClosesOpenConnections) {
  start(settings());
  Client cl(server_->port());
  ASSERT_EQ(cl.error(), "");
  EXPECT_EQ(cl.fetch(get("/small")).body, "hello");
  uint16_t port = server_->port();
  server_->Stop();
  server_->Stop();  // idempotent
  EXPECT_TRUE(cl.closedByServer());
  Client late(port);
  EXPECT_NE(late.error(), "");
}

TEST_F(HttpsServerTest, ListensOnEveryAddressByDefault) {
  ServerSettings s = settings();
  s.bindAddress = "";  // dual-stack: IPv4 clients come in too, and show as plain IPv4
  start(s);
  Client cl(server_->port());
  ASSERT_EQ(cl.error(), "");
  EXPECT_TRUE(cl.fetch(get("/remote")).body.starts_with("127.0.0.1:"));
}


// Waits up to 5 s for `done`.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

long processThreads() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long n = -1;
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "Threads:", 8) == 0) n = std::atol(line + 8);
  if (f) std::fclose(f);
  return n;
}

// A flood of silent connections and of half-sent headers, past a small cap: each new one takes
// the place of the one idle longest, so the threads stay near the cap and a fresh client is
// answered.
TEST_F(HttpsServerTest, FloodAndHeaderHogTakeIdlePlacesAndAFreshClientIsServed) {
  ServerSettings s = settings();
  s.maxConnections = 4;
  s.maxConnectionsPerAddress = 0;  // no cap of its own: the cap in all is the one tried
  start(s);
  long threadsBefore = processThreads();
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(connectFrom(server_->port(), i % 2 ? "127.0.0.2" : "127.0.0.3"));
  std::vector<std::unique_ptr<Client>> hogs;
  for (int i = 0; i < 6; ++i) {
    auto c = std::make_unique<Client>(server_->port());
    ASSERT_EQ(c->error(), "");
    ASSERT_TRUE(c->send("GET /small HTTP/1.1\r\nX-Hog: " + std::string(9000, 'h')));
    hogs.push_back(std::move(c));
  }
  ASSERT_TRUE(eventually([&] { return server_->stats().evicted >= 42; })) << server_->stats().evicted;
  EXPECT_LE(server_->stats().open, 4u);
  EXPECT_TRUE(eventually([&] { return processThreads() <= threadsBefore + 4; })) << processThreads();

  Client fresh(server_->port());
  ASSERT_EQ(fresh.error(), "");
  Response r = fresh.fetch(get("/small"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  // The hogs that lost their place were closed without an answer; the newest ones still wait.
  EXPECT_TRUE(hogs.front()->closedByServer());
  EXPECT_EQ(server_->stats().refused, 0u);
  EXPECT_TRUE(logContains("http: closed the connection idle longest for a new one (caps: 4 in all, no cap per address)"));
  for (int fd : silent) ::close(fd);
}

// Past a cap whose connections are all busy with requests, a new connection is refused with a
// short 503; a cap per address leaves other clients alone, and none (0) suits a server behind
// one reverse proxy.
TEST_F(HttpsServerTest, BusyConnectionsPastACapRefuseWith503) {
  struct Case {
    const char* name;
    std::size_t all, perAddress;
    const char* freshFrom;
    int status;
  };
  const Case cases[] = {
      {"cap in all reached", 2, 0, "127.0.0.1", 503},
      {"cap of the address reached", 8, 2, "127.0.0.2", 503},
      {"another address under its cap", 8, 2, "127.0.0.1", 200},
      {"one proxy, no cap per address", 8, 0, "127.0.0.2", 200},
  };
  std::promise<void> release;
  std::shared_future<void> released;
  auto handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/block") {
      released.wait_for(10s);
      w.write("unblocked");
      return;
    }
    testHandler(w, r);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings s = settings();
    s.maxConnections = c.all;
    s.maxConnectionsPerAddress = c.perAddress;
    release = {};
    released = release.get_future().share();
    start(s, handler);
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 2; ++i) {
      busy.push_back(std::make_unique<Client>(server_->port(), ClientTls{}, "127.0.0.2"));
      ASSERT_EQ(busy.back()->error(), "");
      ASSERT_TRUE(busy.back()->send(get("/block")));
    }
    ASSERT_TRUE(eventually([&] { return server_->stats().open == 2; }));
    std::this_thread::sleep_for(100ms);  // both handlers are running
    Client fresh(server_->port(), ClientTls{}, c.freshFrom);
    ASSERT_EQ(fresh.error(), "");
    Response r = fresh.fetch(get("/small"));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(r.body, "503 Service Unavailable: too many connections");
      EXPECT_EQ(r.headers["connection"], "close");
      EXPECT_TRUE(fresh.closedByServer());
    }
    EXPECT_EQ(server_->stats().evicted, 0u);  // busy connections are never closed to make room
    release.set_value();
    for (auto& b : busy) EXPECT_EQ(b->read().body, "unblocked");
    server_->Stop();
  }
  EXPECT_TRUE(logContains("refused with 503: over the caps (2 in all, no cap per address), every one busy"));
}

// While many refusals are under way, further connections past the cap are closed before the
// handshake, and a line of counts follows the first line instead of a line each.
TEST_F(HttpsServerTest, RefusalsPastTheirSlotsCloseBeforeTheHandshake) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerSettings s = settings();
  s.maxConnections = 1;
  start(s, [&](http::ResponseWriter& w, http::Request&) {
    released.wait_for(10s);
    w.write("unblocked");
  });
  Client busy(server_->port());
  ASSERT_EQ(busy.error(), "");
  ASSERT_TRUE(busy.send(get("/block")));
  ASSERT_TRUE(eventually([&] { return server_->stats().open == 1; }));
  std::this_thread::sleep_for(100ms);
  std::vector<int> silent;
  for (int i = 0; i < 30; ++i) silent.push_back(connectFrom(server_->port()));
  ASSERT_TRUE(eventually([&] { return server_->stats().refused + server_->stats().dropped == 30; }));
  EXPECT_EQ(server_->stats().refused, 16u);
  EXPECT_EQ(server_->stats().dropped, 14u);
  char byte;
  EXPECT_EQ(::recv(silent.back(), &byte, 1, 0), 0);  // closed at once, nothing said
  release.set_value();
  EXPECT_EQ(busy.read().body, "unblocked");
  for (int fd : silent) ::close(fd);
}

// Headers past their allowance draw on the shared budget: a large header that finds it spent gets
// 503, small ones go on, and the budget is whole again once the hog has gone.
TEST_F(HttpsServerTest, HeaderBudgetIsSharedAndFreedWhenConnectionsClose) {
  ServerSettings s = settings();
  s.headerAllowance = 8 << 10;
  s.headerBudget = 32 << 10;
  start(s);
  std::string big = "X-Big: " + std::string(20 << 10, 'b') + "\r\n";
  auto hog = std::make_unique<Client>(server_->port());
  ASSERT_EQ(hog->error(), "");
  ASSERT_TRUE(hog->send(get("/small", "X-Hog: " + std::string(30 << 10, 'h')).substr(0, 24 << 10)));  // no end
  ASSERT_TRUE(eventually([&] { return server_->stats().headerBytes >= 24u << 10; })) << server_->stats().headerBytes;

  Client large(server_->port());
  ASSERT_EQ(large.error(), "");
  Response r = large.fetch(get("/small", big));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "503 Service Unavailable: too many large request headers at once");
  EXPECT_EQ(server_->stats().headerRefused, 1u);
  EXPECT_TRUE(logContains("the 32 KiB budget for unfinished request headers is spent"));
  Client small(server_->port());
  ASSERT_EQ(small.error(), "");
  EXPECT_EQ(small.fetch(get("/small", "X-Some: " + std::string(4000, 's') + "\r\n")).status, 200);

  hog.reset();
  ASSERT_TRUE(eventually([&] { return server_->stats().headerBytes == 0; })) << server_->stats().headerBytes;
  Client again(server_->port());
  ASSERT_EQ(again.error(), "");
  r = again.fetch(get("/fieldsizes", "X-Big-0: " + std::string(20 << 10, 'b') + "\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(20 << 10) + ",");
  // A finished header gives its share back even while its connection stays open.
  EXPECT_EQ(server_->stats().headerBytes, 0u);
}

TEST_F(HttpsServerTest, StartErrors) {
  start(settings());
  ServerSettings busy = settings();
  busy.port = server_->port();
  auto r = HttpsServer::Start(busy, testHandler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "listen tcp 127.0.0.1:" + std::to_string(busy.port) + ": bind: Address already in use");

  ServerSettings missing = settings();
  missing.certFile = (dir_ / "none.pem").string();
  r = HttpsServer::Start(missing, testHandler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "open " + missing.certFile + ": No such file or directory");

  // Certificate and key swapped: both files exist but neither is what it should be.
  ServerSettings swapped = settings();
  std::swap(swapped.certFile, swapped.keyFile);
  r = HttpsServer::Start(swapped, testHandler);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("tls: failed to load certificate"), std::string::npos) << r.message();
}

}  // namespace
}  // namespace pv
