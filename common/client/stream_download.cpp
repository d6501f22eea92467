// The discarding download: a non-blocking socket of the platform's (socket_stream.h) received by a
// thread of its own into a ring of large buffers (receive_ring.h), OpenSSL over a BIO of ours that
// reads from that ring and sends straight to the socket, every wait under one deadline, and
// Beast's parser for the answer framing.
#include "common/client/stream_download.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "common/base/text.h"
#include "common/client/receive_ring.h"
#include "common/net/net_probe.h"
#include "common/platform/cpu_times.h"
#include "common/platform/socket_send.h"
#include "common/platform/socket_stream.h"
#include "common/platform/socket_wait.h"

namespace pv::client {
namespace {

namespace http = boost::beast::http;
using boost::beast::string_view;

constexpr std::size_t kReadBuffer = 256 * 1024;  // decrypted bytes handed to the parser at a time

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string path;
};

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Splits an http or https address. Refuses anything that could change the request it becomes:
// blanks and control characters, user information, an unusable port.
std::optional<Target> parseUrl(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  Target t;
  std::string scheme = AsciiLower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos) return std::nullopt;
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") return std::nullopt;
  std::string_view rest = url.substr(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view path = rest.substr(authority.size());
  path = path.substr(0, path.find('#'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    int number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!isDigits(port) || ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535)
      return std::nullopt;
  }
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  t.hostHeader = std::string(authority);
  t.path = path.empty() ? "/" : std::string(path.starts_with('?') ? "/" : "") + std::string(path);
  return t;
}

// Counts the body and notes when the header block ended; 1xx blocks are left to the caller.
class CountingParser : public http::basic_parser<false> {
 public:
  int status = 0;
  std::int64_t bodyBytes = 0;
  std::map<std::string, std::string> trailers;

 private:
  void on_request_impl(http::verb, string_view, string_view, int, boost::system::error_code&) override {}
  void on_response_impl(int code, string_view, int, boost::system::error_code&) override { status = code; }
  void on_field_impl(http::field, string_view name, string_view value, boost::system::error_code&) override {
    // Fields once the header block is done are the chunked body's trailer.
    if (is_header_done() && trailers.size() < 16) trailers[AsciiLower(std::string_view(name.data(), name.size()))] = std::string(value);
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(string_view body, boost::system::error_code&) override {
    bodyBytes += static_cast<std::int64_t>(body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, boost::system::error_code&) override {
    bodyBytes += static_cast<std::int64_t>(body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// What the TLS engine reads from: the ring's large receives, handed out as OpenSSL asks for them
// (a record's header, then its rest). OpenSSL's own read-ahead would do large receives too, but
// it moves the unread rest of its buffer to the buffer's start before every record, which costs
// more than the one copy out of the ring. Nothing received yet is "retry": the reader then waits
// on the ring, not on the socket. Writes (TLS may send during reads) go straight to the socket.
int readerBioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  auto* ring = static_cast<ReceiveRing*>(BIO_get_data(b));
  ReceiveOutcome got = ring->take(out, static_cast<std::size_t>(len));
  if (got.received < 0 && got.retry) BIO_set_retry_read(b);
  return static_cast<int>(got.received);
}

int readerBioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* ring = static_cast<ReceiveRing*>(BIO_get_data(b));
  SendOutcome sent = SendSome(ring->socket(), data, static_cast<std::size_t>(len));
  if (sent.sent < 0 && sent.retry) BIO_set_retry_write(b);
  return sent.sent < 0 ? -1 : static_cast<int>(sent.sent);
}

long readerBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* readerBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pathvane socket reader");
    if (m) {
      BIO_meth_set_read(m, readerBioRead);
      BIO_meth_set_write(m, readerBioWrite);
      BIO_meth_set_ctrl(m, readerBioCtrl);
    }
    return m;
  }();
  return method;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One connection under one deadline; every wait is bounded by what is left of it. From the
// moment it is connected its bytes are received by the ring's thread, which is stopped and joined
// before the socket closes, on every way out.
class Connection {
 public:
  Connection(Clock::time_point deadline) : deadline_(deadline) {}
  ~Connection() {
    ring_.stop();
    ssl_.reset();
    if (socket_ != kNoSocket) CloseSocket(socket_);
  }

  std::string error;

  bool connect(const Target& t) {
    Result<std::vector<SocketAddress>> addresses = ResolveTcp(t.host, t.port, deadline_);
    if (!addresses.ok()) return fail("Could not resolve host: " + t.host + " (" + addresses.message() + ")");
    error = "Could not connect to server";
    for (const SocketAddress& a : *addresses) {
      ConnectStart started = StartConnect(a.family, a.type, a.protocol, a.bytes);
      if (started.state == ConnectState::kFailed) continue;
      bool connected = started.state == ConnectState::kConnected ||
                       (waitFor(started.socket, true) && ConnectSucceeded(started.socket));
      if (connected) {
        socket_ = started.socket;
        if (!ring_.start(socket_)) return fail("Could not start receiving");
        error.clear();
        return true;
      }
      CloseSocket(started.socket);
      if (timedOut()) break;
    }
    return false;
  }

  bool startTls(const std::string& host, std::string& tlsName) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return fail("TLS set-up failed");
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);  // programs present self-signed certificates
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // A close without close_notify reads as the end of input (as a reset does); the framing
    // then tells whether the body was whole.
    SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx_.get(), kAlpn, sizeof kAlpn);
    ssl_.reset(SSL_new(ctx_.get()));
    const BIO_METHOD* method = readerBioMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!ssl_ || !bio) {
      BIO_free(bio);
      return fail("TLS set-up failed");
    }
    BIO_set_data(bio, &ring_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns the BIO from here
    if (!IsAddressLiteral(host)) SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    while (true) {
      ERR_clear_error();
      int rc = SSL_connect(ssl_.get());
      if (rc == 1) break;
      if (!waitTls(SSL_get_error(ssl_.get(), rc))) return fail(error.empty() ? tlsError("TLS handshake failed") : error);
    }
    tlsName = std::string(SSL_get_version(ssl_.get())) + " " + SSL_get_cipher_name(ssl_.get());
    return true;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      if (timedOut()) return fail(timeoutText());
      if (ssl_) {
        ERR_clear_error();
        std::size_t n = 0;
        if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1) {
          data.remove_prefix(n);
        } else if (!waitTls(SSL_get_error(ssl_.get(), 0))) {
          return fail(error.empty() ? tlsError("Failed sending data to the peer") : error);
        }
      } else {
        SendOutcome sent = SendSome(socket_, data.data(), data.size());
        if (sent.sent > 0) {
          data.remove_prefix(static_cast<std::size_t>(sent.sent));
        } else if (sent.sent < 0 && sent.retry) {
          if (!waitFor(socket_, true)) return fail(timeoutText());
        } else {
          return fail("Failed sending data to the peer");
        }
      }
    }
    return true;
  }

  enum class Read { data, eof, failed };
  // Reads what is there, up to `size` bytes, waiting within the deadline when nothing is.
  Read readSome(char* into, std::size_t size, std::size_t& got) {
    got = 0;
    while (true) {
      if (timedOut()) return failed(timeoutText());
      if (ssl_) {
        ERR_clear_error();
        // Data already in the ring or decrypted is taken before any wait, so the end of a body
        // that sits in a buffer is never missed by a wait.
        if (SSL_read_ex(ssl_.get(), into, size, &got) == 1) return Read::data;
        int err = SSL_get_error(ssl_.get(), 0);
        if (err == SSL_ERROR_ZERO_RETURN) return Read::eof;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          if (!waitTls(err)) return failed(error);
          continue;
        }
        if (err == SSL_ERROR_SYSCALL) return Read::eof;
        return failed(tlsError("Failure when receiving data from the peer"));
      }
      ReceiveOutcome n = ring_.take(into, size);
      if (n.received > 0) {
        got = static_cast<std::size_t>(n.received);
        return Read::data;
      }
      if (n.received == 0) return Read::eof;
      if (n.retry) {
        if (!waitReceived()) return failed(timeoutText());
        continue;
      }
      return Read::eof;  // a reset ends the input; the framing tells whether the body was whole
    }
  }

  bool timedOut() const { return Clock::now() >= deadline_; }
  static std::string timeoutText() { return "Timeout was reached"; }
  // Stops the receiving thread (the socket stays open until the connection ends), so that its
  // CPU time can be read.
  void stopReceiving() { ring_.stop(); }
  std::int64_t receiverCpuNs() const { return ring_.receiverCpuNs(); }
  const std::optional<ThreadSwitches>& receiverSwitches() const { return ring_.receiverSwitches(); }
  std::int64_t receiverSocketWaitNs() const { return ring_.receiverSocketWaitNs(); }

 private:
  Clock::time_point deadline_;
  std::intptr_t socket_ = kNoSocket;
  ReceiveRing ring_;  // before ssl_, so that it outlives the BIO that points at it
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  Read failed(std::string text) {
    error = std::move(text);
    return Read::failed;
  }
  static std::string tlsError(const char* what) {
    unsigned long e = ERR_peek_last_error();
    char text[256] = "";
    if (e) ERR_error_string_n(e, text, sizeof text);
    return e ? std::string(what) + ": " + text : what;
  }

  // Waits until `socket` can be read (or written) or the deadline passes.
  bool waitFor(std::intptr_t socket, bool forWrite) {
    while (true) {
      Clock::time_point now = Clock::now();
      if (now >= deadline_) return fail(timeoutText());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now) + std::chrono::milliseconds(1);
      SocketReady ready = WaitSocket(socket, forWrite, left);
      if (ready == SocketReady::kReady) return true;
      if (ready == SocketReady::kFailed) return fail("poll failed");
    }
  }
  // Waits until the ring has bytes or the end of input for the reader, or the deadline passes.
  bool waitReceived() { return ring_.wait(deadline_) || fail(timeoutText()); }
  bool waitTls(int err) {
    if (err == SSL_ERROR_WANT_READ) return waitReceived();
    if (err == SSL_ERROR_WANT_WRITE) return waitFor(socket_, true);
    return false;
  }
};

}  // namespace

Answer DownloadDiscarding(const std::string& url, const std::vector<std::string>& headers,
                          std::chrono::milliseconds limit) {
  Answer answer;
  Clock::time_point start = Clock::now();
  const std::int64_t readerStart = ThisThreadCpuNs();
  const std::optional<ThreadSwitches> readerSwitchesStart = ThisThreadSwitches();
  std::optional<Connection> conn;
  auto finish = [&](std::string error) {
    if (conn) {
      conn->stopReceiving();
      answer.receiverCpuNs = conn->receiverCpuNs();
      answer.receiverSwitches = conn->receiverSwitches();
      answer.socketWaitNs = conn->receiverSocketWaitNs();
    }
    answer.readerCpuNs = ThisThreadCpuNs() - readerStart;
    answer.readerSwitches = SwitchesBetween(readerSwitchesStart, ThisThreadSwitches());
    answer.error = std::move(error);
    answer.endedAfter = Clock::now() - start;
    return answer;
  };
  std::optional<Target> target = parseUrl(url);
  if (!target) return finish("URL using bad/illegal format or missing URL");
  std::string request = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->hostHeader + "\r\nAccept: */*\r\n";
  for (const std::string& h : headers) {
    if (h.find_first_of("\r\n") != std::string::npos) return finish("A header holds a line break");
    request += h + "\r\n";
  }
  request += "\r\n";

  conn.emplace(start + limit);
  if (!conn->connect(*target)) return finish(conn->error);
  if (target->tls && !conn->startTls(target->host, answer.tls)) return finish(conn->error);
  if (!conn->writeAll(request)) return finish(conn->error);

  std::optional<CountingParser> parser;
  auto freshParser = [&] {
    parser.emplace();
    parser->eager(true);
    parser->header_limit(static_cast<std::uint32_t>(kReadBuffer));  // the header block must fit one buffer
    parser->body_limit(boost::none);
  };
  freshParser();
  std::unique_ptr<char[]> buffer(new char[kReadBuffer]);
  std::size_t held = 0;  // bytes at the buffer's start that the parser has not taken yet
  auto bodyBytes = [&] { return parser->bodyBytes; };  // an interim answer has no body

  while (true) {
    std::size_t got = 0;
    Connection::Read r = conn->readSome(buffer.get() + held, kReadBuffer - held, got);
    if (r == Connection::Read::failed) {
      answer.bytes = bodyBytes();
      return finish(conn->error);
    }
    boost::system::error_code ec;
    if (r == Connection::Read::eof) {
      if (!parser->got_some()) return finish("Empty reply from server");  // put_eof wants some input
      parser->put_eof(ec);
      answer.bytes = bodyBytes();
      if (!answer.answered) return finish("Empty reply from server");
      if (ec) return finish("Transferred a partial file");
      return finish("");
    }
    std::int64_t before = parser->bodyBytes;
    held += got;
    std::size_t offset = 0;
    while (offset < held) {
      std::size_t used = parser->put(boost::asio::buffer(buffer.get() + offset, held - offset), ec);
      offset += used;
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      // One put can take the header block and fail in the body behind it: the answer counts.
      if (parser->is_header_done() && !answer.answered) {
        if (!ec && parser->status >= 100 && parser->status < 200 && parser->status != 101) {
          freshParser();  // an interim answer: the next header block is the real one
          continue;
        }
        answer.answered = true;
        answer.status = parser->status;
        answer.headersAfter = Clock::now() - start;
      }
      if (ec) {
        answer.bytes = bodyBytes();
        return finish(answer.answered ? "Transferred a partial file" : "Unsupported HTTP response");
      }
      if (parser->is_done()) {
        answer.bytes = bodyBytes();
        answer.trailers = std::move(parser->trailers);
        return finish("");
      }
      if (used == 0) break;
    }
    if (parser->bodyBytes != before) {
      Clock::time_point now = Clock::now();
      if (answer.firstByteAfter == std::chrono::nanoseconds::zero()) answer.firstByteAfter = now - start;
      answer.lastByteAfter = now - start;
    }
    std::memmove(buffer.get(), buffer.get() + offset, held - offset);
    held -= offset;
    if (held == kReadBuffer) return finish("Unsupported HTTP response");  // a header block past the limit
  }
}

}  // namespace pv::client
