// The HTTPS listener: TLS context, accept thread, and one deadline-driven thread per connection.
#include "common/http/https_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/base/process_log.h"
#include "common/base/text.h"
#include "common/http/http_date.h"

namespace pv {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr const char* kTls12Ciphers = "ECDHE-RSA-AES256-GCM-SHA384:AES256-GCM-SHA384";
constexpr const char* kGroups = "P-521:P-384:P-256";
constexpr std::size_t kHoldBytes = 64 << 10;          // answers up to this size get a Content-Length
constexpr std::size_t kDrainBytes = 256 << 10;        // unread body skipped to keep a connection
constexpr std::size_t kBodyReadStep = 64 << 10;
constexpr std::size_t kRecordBytes = 16384;          // the largest TLS record's payload
constexpr auto kCloseGrace = std::chrono::milliseconds(500);  // for the client to read a last answer

// A plain socket under TLS: the deadlines are one timer per connection (see Connection), not a
// timer per operation, which streaming would re-arm for every TLS record.
using Stream = beast::ssl_stream<tcp::socket>;

// The last OpenSSL error of this thread as text, clearing the queue.
std::string opensslError() {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// Offers "http/1.1" when the client lists it; otherwise no ALPN at all, so an h2-only client
// still completes the handshake and is served HTTP/1.1.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Status checkReadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error{"open " + path + ": " + std::strerror(errno)};
  std::fclose(f);
  return Status::Ok();
}

// The whole TLS configuration in one place; Asio's context constructor throws, so it is caught here.
Result<std::shared_ptr<ssl::context>> makeTlsContext(const ServerSettings& s) {
  try {
    ERR_clear_error();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* h = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1) return Error{"tls: " + opensslError()};
    SSL_CTX_set_options(h, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(h, kTls12Ciphers) != 1) return Error{"tls: cipher suites: " + opensslError()};
    if (SSL_CTX_set1_groups_list(h, kGroups) != 1) return Error{"tls: groups: " + opensslError()};
    SSL_CTX_set_alpn_select_cb(h, selectAlpn, nullptr);
    // An encrypted key must fail, not wait for a pass phrase on the terminal.
    SSL_CTX_set_default_passwd_cb(h, [](char*, int, int, void*) { return 0; });
    if (Status st = checkReadable(s.certFile); !st.ok()) return st.error();
    if (Status st = checkReadable(s.keyFile); !st.ok()) return st.error();
    if (SSL_CTX_use_certificate_chain_file(h, s.certFile.c_str()) != 1)
      return Error{"tls: failed to load certificate " + s.certFile + ": " + opensslError()};
    if (SSL_CTX_use_PrivateKey_file(h, s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return Error{"tls: failed to load private key " + s.keyFile + ": " + opensslError()};
    if (SSL_CTX_check_private_key(h) != 1) return Error{"tls: private key does not match public key"};
    return ctx;
  } catch (const std::exception& e) {
    return Error{std::string("tls: ") + e.what()};
  }
}

// A write-only BIO over the connection's socket, so answers go from OpenSSL's record buffer
// straight to the kernel, without the stream's memory BIO pair (two copies per record) and
// an io_context round trip per record. It never raises SIGPIPE.
int directBioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto fd = static_cast<tcp::socket::native_handle_type>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
#ifdef _WIN32
  int n = ::send(fd, data, len, 0);
  if (n >= 0) return n;
  if (WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_retry_write(b);
#else
  ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
#endif
  return -1;
}

long directBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// The method is made once; OpenSSL keeps no state in it.
const BIO_METHOD* directBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pathvane socket writer");
    if (m) {
      BIO_meth_set_write(m, directBioWrite);
      BIO_meth_set_ctrl(m, directBioCtrl);
    }
    return m;
  }();
  return method;
}

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Texts for the errors a client causes, in the words a Go server log would use.
std::string ioErrorText(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

bool bodyAllowedForStatus(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

}  // namespace

// One accepted connection: its own io_context, so its thread drives its I/O alone.
struct Connection {
  asio::io_context ioc;
  std::optional<Stream> stream;
  std::atomic<bool> closing{false};
  // The deadline of the current phase (handshake, request read, idle wait, answer write). The
  // timer is armed only when the deadline changes and closes the socket when it fires, so an
  // operation still running then ends with an error that the session reports as a timeout.
  asio::steady_timer deadlineTimer{ioc};
  Clock::time_point armedDeadline = Clock::time_point::max();
  bool timedOut = false;

  void closeSocket() {
    error_code ec;
    if (stream) beast::get_lowest_layer(*stream).close(ec);
  }

  // Runs on the connection's thread (posted there by Stop).
  void forceClose() {
    deadlineTimer.cancel();
    closeSocket();
  }

  void armDeadline(Clock::time_point deadline) {
    if (deadline == armedDeadline) return;
    armedDeadline = deadline;
    deadlineTimer.expires_at(deadline);
    deadlineTimer.async_wait([this, deadline](error_code ec) {
      if (ec || armedDeadline != deadline) return;  // re-armed or cancelled meanwhile
      timedOut = true;
      closeSocket();
    });
  }
};

class HttpsServerState {
 public:
  ServerSettings settings;
  http::Handler handler;
  std::shared_ptr<ssl::context> tls;
  asio::io_context acceptIoc;
  tcp::acceptor acceptor{acceptIoc};
  asio::steady_timer backoff{acceptIoc};
  std::chrono::milliseconds backoffDelay{0};
  std::uint16_t port = 0;
  std::thread acceptThread;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;      // Stop() was called
  bool acceptDone = false;   // the accept loop has ended
  Status acceptError;
  std::set<Connection*> connections;
};

namespace {

// Serves the requests of one connection, one after another, on the calling thread.
class Session {
 public:
  Session(HttpsServerState& st, Connection& c, std::string remote)
      : st_(st), c_(c), s_(*c.stream), remote_(std::move(remote)) {}

  void serve();

 private:
  friend class ConnWriter;

  // Starts one asynchronous operation and drives the io_context until it completes or the
  // deadline closes the socket.
  template <class Initiate>
  error_code run(Clock::time_point deadline, Initiate&& initiate, std::size_t* bytes = nullptr) {
    if (c_.closing.load()) return asio::error::operation_aborted;
    if (c_.timedOut || Clock::now() >= deadline) return beast::error::timeout;
    c_.armDeadline(deadline);
    bool done = false;
    error_code result;
    std::size_t n = 0;
    initiate([&](error_code ec, auto... rest) {
      result = ec;
      ((n = static_cast<std::size_t>(rest)), ...);
      done = true;
    });
    c_.ioc.restart();
    while (!done) {
      if (c_.ioc.run_one() == 0) {
        if (done) break;
        return asio::error::operation_aborted;  // no work left; cannot happen with an op pending
      }
    }
    if (bytes) *bytes = n;
    if (result && c_.timedOut) return beast::error::timeout;
    return result;
  }

  // Sends the parts as one byte sequence within the write deadline.
  error_code writeAll(std::initializer_list<std::string_view> parts);
  error_code writeAll(std::string_view data) { return writeAll({data}); }

  bool readRequestHeader(bool first);
  void answerAndClose(int status);
  Result<http::Body> readBody(std::size_t limit);
  void beforeAnswer();  // called once, just before the answer's headers go out
  bool sendContinue();
  void close(bool graceful);

  HttpsServerState& st_;
  Connection& c_;
  Stream& s_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::string staging_;  // small parts gathered into whole TLS records (writeAll)

  // Per request.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Clock::time_point readDeadline_, writeDeadline_;
  std::string body_;          // the body bytes read so far for the handler
  bool bodyFailed_ = false;
  bool bodySkipped_ = false;  // the unread rest was skipped when the answer started
  bool expectContinue_ = false, continueSent_ = false;
  bool headersSent_ = false;
  bool closeAfter_ = false;
  bool dead_ = false;         // the connection failed; nothing more can be sent
  bool answeredError_ = false;  // a request that could not be read got a fixed answer
};

// The frame's ResponseWriter: holds back up to 64 KiB, then streams chunks (one buffer per write).
class ConnWriter : public http::ResponseWriter {
 public:
  ConnWriter(Session& ss, bool head, bool http11) : ss_(ss), head_(head), http11_(http11) {}

  http::Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = headers_;
  }

  bool write(std::string_view data) override {
    if (aborted_ || ss_.dead_) return false;
    if (status_ == 0) writeHeader(200);
    if (!bodyAllowedForStatus(status_)) return false;
    if (head_) {
      heldSize_ += data.size();  // a HEAD answer counts the body for its length, sends none
      return true;
    }
    if (!streaming_) {
      if (held_.size() + data.size() <= kHoldBytes) {
        held_.append(data);
        return true;
      }
      std::string out = headerBlock(false, held_, data);
      streaming_ = true;
      appendBody(out, held_, data);
      held_.clear();
      return send(out) && !overflow_;
    }
    return sendBody(data) && !overflow_;
  }

  void abort() override { aborted_ = true; }

  // Sends what is still due after the handler returned. Returns whether the connection can
  // carry another request.
  bool finish() {
    if (aborted_ || ss_.dead_) return false;
    if (status_ == 0) writeHeader(200);
    std::string out;
    if (!ss_.headersSent_) {
      out = headerBlock(true, held_, {});
      if (!head_ && bodyAllowedForStatus(status_)) appendBody(out, held_, {});
    } else if (chunked_) {
      out = "0\r\n\r\n";
    }
    if (!out.empty() && !send(out)) return false;
    // Less than the declared Content-Length leaves the client waiting for bytes that never come.
    if (declared_ && !head_ && written_ != *declared_) return false;
    return !ss_.closeAfter_ && !rawUntilClose_;
  }

  bool aborted() const { return aborted_; }

 private:
  // The status line and headers; `final` when the handler has returned with everything held.
  std::string headerBlock(bool final, std::string_view first, std::string_view more) {
    ss_.beforeAnswer();
    http::Headers h = sent_;
    h.del("Transfer-Encoding");
    if (h.has("Connection") && CommaListHas(h.get("Connection"), "close")) ss_.closeAfter_ = true;
    bool allowed = bodyAllowedForStatus(status_);
    std::size_t total = head_ ? heldSize_ : first.size() + more.size();
    if (allowed && !h.has("Content-Type") && total > 0 && !head_) {
      std::string sniff(first.substr(0, 512));
      if (sniff.size() < 512) sniff.append(more.substr(0, 512 - sniff.size()));
      h.set("Content-Type", http::DetectContentType(sniff));
    }
    if (!h.has("Date")) h.set("Date", HttpDate(std::time(nullptr)));
    if (std::string cl = h.get("Content-Length"); !cl.empty()) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && p == cl.data() + cl.size() && allowed) declared_ = v;
      else h.del("Content-Length");
    }
    if (!allowed) {
      h.del("Content-Length");
    } else if (!declared_) {
      if (final) {
        if (!head_ || total > 0) h.set("Content-Length", std::to_string(total));
      } else if (http11_ && !head_) {
        h.set("Transfer-Encoding", "chunked");
        chunked_ = true;
      } else if (!head_) {
        rawUntilClose_ = true;  // an HTTP/1.0 client reads a long body until the close
        ss_.closeAfter_ = true;
      }
    }
    h.del("Connection");
    if (ss_.closeAfter_) h.set("Connection", "close");
    else if (!http11_) h.set("Connection", "keep-alive");

    std::string_view text = http::StatusText(status_);
    std::string out = Sprintf("HTTP/1.%d %d ", http11_ ? 1 : 0, status_);
    out += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
    out += "\r\n";
    for (const auto& [k, v] : h.entries()) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    ss_.headersSent_ = true;
    return out;
  }

  // Cuts a + b to what the declared length still allows (more is never sent) and counts it as
  // written. Returns the bytes left.
  std::size_t clip(std::string_view& a, std::string_view& b) {
    std::size_t n = a.size() + b.size();
    if (declared_) {
      std::uint64_t room = *declared_ - written_;
      if (n > room) {
        overflow_ = true;
        if (a.size() > room) a = a.substr(0, room), b = {};
        else b = b.substr(0, room - a.size());
        n = a.size() + b.size();
      }
    }
    written_ += n;
    return n;
  }

  // Sends a piece of a streamed body in the framing chosen by the headers (one chunk per call
  // when chunked), handing the handler's bytes to TLS without copying them.
  bool sendBody(std::string_view data) {
    std::string_view none;
    if (clip(none, data) == 0) return true;
    char head[24];
    int headLen = chunked_ ? std::snprintf(head, sizeof head, "%zx\r\n", data.size()) : 0;
    if (ss_.writeAll({std::string_view(head, static_cast<std::size_t>(headLen)), data, chunked_ ? "\r\n" : ""})) {
      ss_.dead_ = true;
      return false;
    }
    return true;
  }

  // Appends body bytes in the framing chosen by the headers: one chunk per call when chunked.
  void appendBody(std::string& out, std::string_view a, std::string_view b) {
    std::size_t n = clip(a, b);
    if (n == 0) return;
    if (chunked_) out += Sprintf("%zx\r\n", n);
    out.append(a);
    out.append(b);
    if (chunked_) out += "\r\n";
  }

  bool send(const std::string& out) {
    if (ss_.writeAll(out)) {
      ss_.dead_ = true;
      return false;
    }
    return true;
  }

  Session& ss_;
  bool head_, http11_;
  http::Headers headers_, sent_;
  int status_ = 0;
  std::string held_;
  std::size_t heldSize_ = 0;
  bool streaming_ = false, chunked_ = false, rawUntilClose_ = false, aborted_ = false, overflow_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
};

// Sends data within the write deadline. OpenSSL writes the records straight to the socket through
// a direct BIO put in place of the stream's memory BIO for the duration of the call; the stream
// has no output pending between its own operations, so it finds its BIO as it left it.
error_code Session::writeAll(std::initializer_list<std::string_view> parts) {
  if (c_.closing.load()) return asio::error::operation_aborted;
  if (c_.timedOut || Clock::now() >= writeDeadline_) return beast::error::timeout;
  auto& sock = beast::get_lowest_layer(s_);
  error_code ec;
  if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
  if (ec) return ec;
  const BIO_METHOD* method = directBioMethod();
  BIO* direct = method ? BIO_new(method) : nullptr;
  if (!direct) return asio::error::no_memory;
  BIO_set_data(direct, reinterpret_cast<void*>(static_cast<std::intptr_t>(sock.native_handle())));
  BIO_set_init(direct, 1);

  SSL* ssl = s_.native_handle();
  BIO* engineBio = SSL_get_wbio(ssl);
  BIO_up_ref(engineBio);
  SSL_set0_wbio(ssl, direct);
  // Keep the record buffer for the whole answer instead of freeing it after every record.
  bool releaseBuffers = (SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) != 0;
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);

  auto put = [&](std::string_view data) -> error_code {
    while (!data.empty()) {
      // Checked per record too: a client that keeps up never makes the write wait, so the
      // deadline timer alone would not stop it.
      if (c_.closing.load()) return asio::error::operation_aborted;
      if (Clock::now() >= writeDeadline_) return beast::error::timeout;
      ERR_clear_error();
      std::size_t written = 0;
      if (SSL_write_ex(ssl, data.data(), data.size(), &written) == 1) {
        data.remove_prefix(written);
        continue;
      }
      int err = SSL_get_error(ssl, 0);
      if (err == SSL_ERROR_WANT_WRITE) {
        if (error_code e = run(writeDeadline_, [&](auto h) { sock.async_wait(tcp::socket::wait_write, h); })) return e;
        continue;
      }
      if (err == SSL_ERROR_SSL) return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
      return error_code(errno != 0 ? errno : EPIPE, boost::system::system_category());
    }
    return {};
  };
  // Whole records go straight from the caller's bytes; only the small pieces around them (a
  // chunk's header and trailer with the body's ends) are gathered, so no tiny records go out.
  staging_.clear();
  std::size_t left = parts.size();
  for (std::string_view p : parts) {
    --left;
    if (!staging_.empty()) {
      std::size_t take = std::min(p.size(), kRecordBytes - staging_.size());
      staging_.append(p.substr(0, take));
      p.remove_prefix(take);
      if (staging_.size() < kRecordBytes) continue;
      if ((ec = put(staging_))) break;
      staging_.clear();
    }
    std::size_t direct = left == 0 ? p.size() : p.size() - p.size() % kRecordBytes;
    if ((ec = put(p.substr(0, direct)))) break;
    staging_.append(p.substr(direct));
  }
  if (!ec && !staging_.empty()) ec = put(staging_);

  if (releaseBuffers) SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_set0_wbio(ssl, engineBio);  // frees the direct BIO
  return ec;
}

bool Session::readRequestHeader(bool first) {
  if (!first && buf_.size() == 0) {
    // Kept alive: wait for the first byte of the next request within the idle limit.
    std::size_t n = 0;
    error_code ec = run(Clock::now() + st_.settings.idleTimeout,
                        [&](auto h) { s_.async_read_some(buf_.prepare(4096), h); }, &n);
    if (ec) return false;
    buf_.commit(n);
  }
  readDeadline_ = Clock::now() + st_.settings.readTimeout;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(st_.settings.maxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(boost::none);  // the body reader bounds what is kept
  error_code ec = run(readDeadline_, [&](auto h) { bhttp::async_read_header(s_, buf_, *parser_, h); });
  if (!ec) return true;
  if (ec == bhttp::error::header_limit) {
    answerAndClose(431);
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    answerAndClose(400);  // a malformed request
  }
  return false;
}

// A fixed answer to a request that could not be read, as Go's server words it.
void Session::answerAndClose(int status) {
  writeDeadline_ = Clock::now() + st_.settings.writeTimeout;
  std::string text = std::to_string(status) + " " + std::string(http::StatusText(status));
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  if (writeAll(out)) dead_ = true;
  answeredError_ = true;
}

bool Session::sendContinue() {
  continueSent_ = true;
  if (writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
    dead_ = true;
    return false;
  }
  return true;
}

Result<http::Body> Session::readBody(std::size_t limit) {
  if (expectContinue_ && !continueSent_ && !headersSent_ && !parser_->is_done() && !sendContinue())
    return Error{"http: connection closed"};
  if (bodySkipped_) return Error{"http: invalid Read on closed Body"};
  while (!parser_->is_done() && body_.size() <= limit) {
    if (bodyFailed_ || dead_) return Error{"http: body read failed"};
    std::size_t remaining = limit - body_.size();
    std::size_t want = remaining >= kBodyReadStep ? kBodyReadStep : remaining + 1;
    std::size_t old = body_.size();
    body_.resize(old + want);
    auto& b = parser_->get().body();
    b.data = body_.data() + old;
    b.size = want;
    b.more = true;
    error_code ec = run(readDeadline_, [&](auto h) { bhttp::async_read(s_, buf_, *parser_, h); });
    body_.resize(old + (want - b.size));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      bodyFailed_ = true;
      closeAfter_ = true;
      return Error{"http: read body: " + ioErrorText(ec)};
    }
  }
  http::Body out;
  out.tooLarge = body_.size() > limit;
  out.data = body_.substr(0, limit);
  if (out.tooLarge) closeAfter_ = true;
  return out;
}

void Session::beforeAnswer() {
  if (c_.closing.load()) closeAfter_ = true;
  if (parser_->is_done() || bodyFailed_ || closeAfter_) return;
  // The client may still be waiting for "100 Continue": what comes next is unknown.
  if (expectContinue_ && !continueSent_) {
    closeAfter_ = true;
    return;
  }
  // Skip a modest unread body so the connection can be reused.
  bodySkipped_ = true;
  std::vector<char> scratch(kBodyReadStep);
  std::size_t skipped = 0;
  while (!parser_->is_done() && skipped <= kDrainBytes) {
    auto& b = parser_->get().body();
    b.data = scratch.data();
    b.size = scratch.size();
    b.more = true;
    error_code ec = run(readDeadline_, [&](auto h) { bhttp::async_read(s_, buf_, *parser_, h); });
    skipped += scratch.size() - b.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) break;
  }
  if (!parser_->is_done()) closeAfter_ = true;
}

void Session::close(bool graceful) {
  auto& sock = beast::get_lowest_layer(s_);
  if (graceful && !dead_ && !c_.closing.load()) {
    // Send close_notify and give the client a moment to read the last answer before the close,
    // so unread input does not turn the close into a reset that destroys that answer.
    Clock::time_point deadline = Clock::now() + kCloseGrace;
    error_code ec = run(deadline, [&](auto h) { s_.async_shutdown(h); });
    if (ec && sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      char scratch[4096];
      while (!run(deadline, [&](auto h) { sock.async_read_some(asio::buffer(scratch), h); })) {
      }
    }
  }
  c_.deadlineTimer.cancel();
  error_code ec;
  sock.close(ec);
}

void Session::serve() {
  error_code ec = run(Clock::now() + st_.settings.readTimeout,
                      [&](auto h) { s_.async_handshake(ssl::stream_base::server, h); });
  if (ec) {
    if (c_.closing.load()) return close(false);
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST) {
      // Plain HTTP on the TLS port: tell the client in words it can read.
      writeDeadline_ = Clock::now() + st_.settings.writeTimeout;
      run(writeDeadline_, [&](auto h) {
        asio::async_write(s_.next_layer(),
                          asio::buffer(std::string_view("HTTP/1.0 400 Bad Request\r\n\r\n"
                                                        "Client sent an HTTP request to an HTTPS server.\n")),
                          h);
      });
    }
    Log("http: TLS handshake error from " + remote_ + ": " + ioErrorText(ec));
    close(false);
    return;
  }
  for (bool first = true;; first = false) {
    if (!readRequestHeader(first)) {
      close(answeredError_);
      return;
    }
    writeDeadline_ = Clock::now() + st_.settings.writeTimeout;
    const auto& msg = parser_->get();
    body_.clear();
    bodyFailed_ = bodySkipped_ = continueSent_ = headersSent_ = false;
    closeAfter_ = !msg.keep_alive() || c_.closing.load();
    expectContinue_ = msg.version() >= 11 && CommaListHas(msg[bhttp::field::expect], "100-continue");

    http::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view pathPart = req.target;
    if (pathPart.starts_with("http://") || pathPart.starts_with("https://")) {
      size_t slash = pathPart.find('/', pathPart.find("//") + 2);
      pathPart = slash == std::string_view::npos ? std::string_view("/") : pathPart.substr(slash);
    }
    if (size_t q = pathPart.find('?'); q != std::string_view::npos) {
      req.rawQuery = std::string(pathPart.substr(q + 1));
      pathPart = pathPart.substr(0, q);
    }
    req.path = http::PercentDecode(pathPart, false);
    req.versionMinor = msg.version() % 10;
    for (const auto& f : msg) req.headers.add(f.name_string(), std::string(f.value()));
    req.remoteAddr = remote_;
    req.bodyReader = [this](std::size_t limit) { return readBody(limit); };

    ConnWriter w(*this, req.method == "HEAD", msg.version() >= 11);
    try {
      st_.handler(w, req);
    } catch (const std::exception& e) {
      Log("http: panic serving " + remote_ + ": " + e.what());
      close(false);
      return;
    } catch (...) {
      Log("http: panic serving " + remote_ + ": unknown exception");
      close(false);
      return;
    }
    if (w.aborted()) {
      close(false);
      return;
    }
    if (!w.finish()) {
      close(!dead_);
      return;
    }
  }
}

void serveConnection(std::shared_ptr<HttpsServerState> st, std::shared_ptr<Connection> conn, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote = "unknown";
  if (auto ep = sock.remote_endpoint(ec); !ec) remote = endpointText(ep);
  try {
    conn->stream.emplace(std::move(sock), *st->tls);
    Session(*st, *conn, remote).serve();
  } catch (const std::exception& e) {
    Log("http: connection " + remote + ": " + e.what());
  }
  // The TLS state and this thread's OpenSSL state are freed before the connection counts as
  // gone, so that Stop() returning means no connection owns anything any more.
  conn->stream.reset();
  OPENSSL_thread_stop();
  {
    std::lock_guard lock(st->mu);
    st->connections.erase(conn.get());
  }
  st->cv.notify_all();
}

bool retryableAcceptError(const error_code& ec) {
  return ec != asio::error::bad_descriptor && ec != asio::error::invalid_argument &&
         ec != asio::error::operation_aborted;
}

void acceptNext(std::shared_ptr<HttpsServerState> st) {
  auto conn = std::make_shared<Connection>();
  st->acceptor.async_accept(conn->ioc, [st, conn](error_code ec, tcp::socket sock) {
    {
      std::lock_guard lock(st->mu);
      if (st->stopped) return;
      if (ec && !retryableAcceptError(ec)) {
        st->acceptError = Error{"accept tcp: " + ec.message()};
        return;
      }
      if (!ec) st->connections.insert(conn.get());
    }
    if (ec) {
      // Out of descriptors or similar: back off (5 ms doubling up to 1 s) and try again.
      st->backoffDelay = std::min(std::chrono::milliseconds(1000),
                                  std::max(std::chrono::milliseconds(5), st->backoffDelay * 2));
      Logf("http: Accept error: %s; retrying in %lldms", ec.message().c_str(),
           static_cast<long long>(st->backoffDelay.count()));
      st->backoff.expires_after(st->backoffDelay);
      st->backoff.async_wait([st](error_code e) {
        if (!e) acceptNext(st);
      });
      return;
    }
    st->backoffDelay = std::chrono::milliseconds(0);
    try {
      std::thread(serveConnection, st, conn, std::move(sock)).detach();
    } catch (const std::exception& e) {
      Log(std::string("http: cannot start a connection thread: ") + e.what());
      std::lock_guard lock(st->mu);
      st->connections.erase(conn.get());
    }
    acceptNext(st);
  });
}

Status listen(HttpsServerState& st) {
  const ServerSettings& s = st.settings;
  std::string shown = s.bindAddress.find(':') != std::string::npos ? "[" + s.bindAddress + "]" : s.bindAddress;
  std::string prefix = "listen tcp " + shown + ":" + std::to_string(s.port) + ": ";
  if (s.port < 0 || s.port > 65535) return Error{prefix + "invalid port"};
  std::vector<tcp::endpoint> candidates;
  auto port = static_cast<std::uint16_t>(s.port);
  if (s.bindAddress.empty()) {
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), port), tcp::endpoint(asio::ip::address_v4::any(), port)};
  } else {
    error_code ec;
    asio::ip::address a = asio::ip::make_address(s.bindAddress, ec);
    if (!ec) {
      candidates.emplace_back(a, port);
    } else {
      tcp::resolver resolver(st.acceptIoc);
      auto results = resolver.resolve(s.bindAddress, std::to_string(port), ec);
      if (ec) return Error{prefix + "lookup " + s.bindAddress + ": " + ec.message()};
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    bool dualStack = s.bindAddress.empty() && ep.address().is_v6();
    st.acceptor.open(ep.protocol(), ec);
    if (ec) {
      if (i + 1 < candidates.size()) continue;  // e.g. no IPv6 on this host
      return Error{prefix + "socket: " + ec.message()};
    }
    st.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (dualStack) st.acceptor.set_option(asio::ip::v6_only(false), ec);
    st.acceptor.bind(ep, ec);
    if (ec) {
      error_code ignored;
      st.acceptor.close(ignored);
      if (dualStack && (ec == boost::system::errc::address_not_available || ec == asio::error::address_family_not_supported))
        continue;
      if (i + 1 < candidates.size() && !s.bindAddress.empty()) continue;
      return Error{prefix + "bind: " + ec.message()};
    }
    st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error{prefix + "listen: " + ec.message()};
    st.port = st.acceptor.local_endpoint(ec).port();
    return Status::Ok();
  }
  return Error{prefix + "no usable address"};
}

}  // namespace

Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const ServerSettings& settings, http::Handler handler) {
  auto tls = makeTlsContext(settings);
  if (!tls.ok()) return tls.error();
  auto st = std::make_shared<HttpsServerState>();
  st->settings = settings;
  st->handler = std::move(handler);
  st->tls = std::move(tls.value());
  if (Status s = listen(*st); !s.ok()) return s.error();
  acceptNext(st);
  try {
    st->acceptThread = std::thread([st] {
      st->acceptIoc.run();
      {
        std::lock_guard lock(st->mu);
        st->acceptDone = true;
      }
      st->cv.notify_all();
    });
  } catch (const std::exception& e) {
    return Error{std::string("cannot start the accept thread: ") + e.what()};
  }
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(st)));
}

std::uint16_t HttpsServer::port() const { return state_->port; }

void HttpsServer::Stop() {
  auto& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (!st.stopped) {
      st.stopped = true;
      for (Connection* c : st.connections) {
        c->closing = true;
        asio::post(c->ioc, [c] { c->forceClose(); });
      }
      asio::post(st.acceptIoc, [&st] {
        error_code ec;
        st.acceptor.close(ec);
        st.backoff.cancel();
      });
    }
  }
  if (st.acceptThread.joinable() && st.acceptThread.get_id() != std::this_thread::get_id()) st.acceptThread.join();
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return st.connections.empty(); });
}

Status HttpsServer::Wait() {
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return st.acceptDone; });
  return st.acceptError;
}

HttpsServer::~HttpsServer() { Stop(); }

Status ListenAndServe(const ServerSettings& settings, http::Handler handler) {
  auto server = HttpsServer::Start(settings, std::move(handler));
  if (!server.ok()) return server.error();
  Status s = (*server)->Wait();
  if (s.ok()) return Error{"http: Server closed"};
  return s;
}

}  // namespace pv
