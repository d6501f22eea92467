// One connection of the HTTPS frame: the TLS handshake, then its requests one after another
// under their deadlines, each answered through the frame's response writer.
#include "common/http/https_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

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
#include <system_error>
#include <thread>

#include "common/base/process_log.h"
#include "common/base/text.h"
#include "common/platform/socket_wait.h"
#include "common/http/http_date.h"
#include "common/http/send_pipe.h"
#include "common/http/tls_context.h"
#include "common/platform/socket_send.h"

namespace pv::frame {

namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kHoldBytes = 64 << 10;          // answers up to this size get a Content-Length
constexpr std::size_t kDrainBytes = 256 << 10;        // unread body skipped to keep a connection
constexpr std::size_t kBodyReadStep = 64 << 10;
constexpr std::size_t kHeaderReadStep = 8 << 10;
constexpr std::size_t kFieldOverhead = 64;  // what a parsed field costs beyond its bytes (estimate)
constexpr std::size_t kRecordBytes = 16384;          // the largest TLS record's payload
constexpr auto kCloseGrace = std::chrono::milliseconds(500);  // for the client to read a last answer

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Short texts for the errors a client causes, for the log: "EOF", "i/o timeout", or the system's text.
std::string ioErrorText(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

bool bodyAllowedForStatus(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// A request parser that keeps the header fields in the kit's own record, so that the only limit
// on them is the header block's size (a field of any length within it is served), and that
// hands the body to whatever buffer the reader points it at.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  http::Headers headers;
  std::size_t heldBytes = 0;  // memory of the parsed start line and fields, estimated
  // Where the next body bytes go; a read stops with need_buffer when it is full.
  char* bodyData = nullptr;
  std::size_t bodyRoom = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
    heldBytes += m.size() + t.size();
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    headers.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
    heldBytes += name.size() + value.size() + kFieldOverhead;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    if (bodyRoom == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    std::size_t n = std::min(body.size(), bodyRoom);
    std::memcpy(bodyData, body.data(), n);
    bodyData += n;
    bodyRoom -= n;
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}
};


// Serves the requests of one connection, one after another, on the calling thread.
class Session {
 public:
  Session(const ServerSettings& settings, const http::Handler& handler, Connection& c, std::string remote,
          SharedLimits& limits, bool refuse)
      : settings_(settings), handler_(handler), c_(c), s_(*c.stream), remote_(std::move(remote)), limits_(limits),
        refuse_(refuse), refuseDeadline_(Clock::now() + kRefusalTime) {}
  ~Session() { limits_.headerBudget.Give(charged_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void serve();

  // What the answer writer uses: sending, the moment before the headers, the answer's state.
  error_code writeAll(std::initializer_list<std::string_view> parts);
  error_code writeAll(std::string_view data) { return writeAll({data}); }
  void beforeAnswer();  // called once, just before the answer's headers go out
  bool dead() const { return dead_; }
  void markDead() { dead_ = true; }
  bool headersSent() const { return headersSent_; }
  void markHeadersSent() { headersSent_ = true; }
  bool closeAfter() const { return closeAfter_; }
  void markCloseAfter() { closeAfter_ = true; }
  // Moves this answer's write deadline to `limit` after its request's headers, when later.
  void extendWriteLimit(std::chrono::nanoseconds limit) {
    limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24));  // keeps the sum in range
    Clock::time_point asked = answerStart_ + std::chrono::duration_cast<Clock::duration>(limit);
    if (asked > writeDeadline_) writeDeadline_ = asked;
  }
  bool closing() const { return c_.closing.load(); }
  // The time sends have waited for room in the socket, on this thread and in the pipe.
  std::int64_t socketWaitNs() const { return flushWaitNs_ + (pipe_ ? pipe_->SocketWaitNs() : 0); }
  // Waits until every record handed to the send pipe went out; false (and the connection dead)
  // when one could not be sent.
  bool settle();

 private:

  // Runs one blocking operation on the stream, `op(ec)`, with every wait in it bounded by
  // `deadline`.
  template <class Op>
  error_code run(Clock::time_point deadline, Op&& op) {
    if (c_.closing.load()) return asio::error::operation_aborted;
    if (c_.timedOut || Clock::now() >= deadline) return beast::error::timeout;
    c_.deadline = deadline;
    error_code ec;
    op(ec);
    if (ec && c_.timedOut) return beast::error::timeout;
    return ec;
  }

  bool readRequestHeader(bool first);
  error_code readHeaderBlock(Clock::time_point deadline, std::size_t limit);
  bool chargeHeader(std::size_t bytes);
  void releaseHeader();
  void answerAndClose(int status, std::string_view text = {});
  Result<http::Body> readBody(std::size_t limit);
  bool sendContinue();
  void close(bool graceful);

  const ServerSettings& settings_;
  const http::Handler& handler_;
  Connection& c_;
  Stream& s_;
  std::string remote_;
  SharedLimits& limits_;
  const bool refuse_;  // answer 503 to the first request, then close
  const Clock::time_point refuseDeadline_;
  beast::flat_buffer buf_;
  std::size_t charged_ = 0;  // what the unfinished header holds past the allowance, drawn on the budget
  bool budgetSpent_ = false;
  std::string staging_;  // a record that spans parts, gathered (writeAll)
  RecordGather gather_;  // the records of one write, until they are sent (writeAll)
  // Sends the records of large writes while the next ones are made; started by the first write
  // that fills the gatherer, stopped before the socket closes.
  std::optional<SendPipe> pipe_;
  std::int64_t flushWaitNs_ = 0;  // writeAll's own waits for room in the socket

  // Per request.
  std::optional<RequestParser> parser_;
  Clock::time_point readDeadline_, writeDeadline_;
  Clock::time_point answerStart_;  // the end of the request's headers, where the write limit starts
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
    if (aborted_ || ss_.dead()) return false;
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
  bool closing() const override { return ss_.closing(); }

  void extendWriteLimit(std::chrono::nanoseconds limit) override { ss_.extendWriteLimit(limit); }
  void setTrailer(std::string_view name, std::string value) override { trailers_.set(name, std::move(value)); }
  std::optional<std::int64_t> socketWaitNs() const override { return ss_.socketWaitNs(); }

  // Sends what is still due after the handler returned. Returns whether the connection can
  // carry another request.
  bool finish() {
    if (aborted_ || ss_.dead()) return false;
    if (status_ == 0) writeHeader(200);
    std::string out;
    if (!ss_.headersSent()) {
      out = headerBlock(true, held_, {});
      if (!head_ && bodyAllowedForStatus(status_)) appendBody(out, held_, {});
    } else if (chunked_) {
      out = "0\r\n";
      for (const auto& [k, v] : trailers_.entries()) {
        // A field that could break the framing is dropped, not sent.
        if (k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
        out += k + ": " + v + "\r\n";
      }
      out += "\r\n";
    }
    if (!out.empty() && !send(out)) return false;
    if (!ss_.settle()) return false;
    // Less than the declared Content-Length leaves the client waiting for bytes that never come.
    if (declared_ && !head_ && written_ != *declared_) return false;
    return !ss_.closeAfter() && !rawUntilClose_;
  }

  bool aborted() const { return aborted_; }

 private:
  // The status line and headers; `final` when the handler has returned with everything held.
  std::string headerBlock(bool final, std::string_view first, std::string_view more) {
    ss_.beforeAnswer();
    http::Headers h = sent_;
    h.del("Transfer-Encoding");
    if (h.has("Connection") && CommaListHas(h.get("Connection"), "close")) ss_.markCloseAfter();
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
        ss_.markCloseAfter();
      }
    }
    h.del("Connection");
    if (ss_.closeAfter()) h.set("Connection", "close");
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
    ss_.markHeadersSent();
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
      ss_.markDead();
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
      ss_.markDead();
      return false;
    }
    return true;
  }

  Session& ss_;
  bool head_, http11_;
  http::Headers headers_, sent_, trailers_;
  int status_ = 0;
  std::string held_;
  std::size_t heldSize_ = 0;
  bool streaming_ = false, chunked_ = false, rawUntilClose_ = false, aborted_ = false, overflow_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
};

// The send pipe's errors in the frame's terms; a timeout marks the connection timed out, as a
// wait of its own would.
error_code pipeError(std::error_code e, Connection& c) {
  if (!e) return {};
  if (e == std::errc::timed_out) {
    c.timedOut = true;
    return beast::error::timeout;
  }
  if (e == std::errc::operation_canceled) return asio::error::operation_aborted;
  return error_code(e.value(), boost::system::system_category());
}

bool Session::settle() {
  if (!pipe_ || dead_) return !dead_;
  if (pipeError(pipe_->Drain(), c_)) dead_ = true;
  return !dead_;
}

// Sends data within the write deadline. The parts are cut into records of even size (no record of
// a few bytes is cut off a chunk's framing), which OpenSSL makes into a gathering BIO put in place
// of the stream's memory BIO for the duration of the call. A write smaller than the gatherer's
// limit is sent before the call returns, a few sends per write instead of one per record. A larger
// one (a streamed body) hands each full gatherer to the send pipe and goes on encrypting while
// the pipe sends; its last records may still be on their way when the call returns, and a failure
// shows on a later write or when the answer is settled. The stream has no output pending between
// its own operations, so it finds its BIO as it left it.
error_code Session::writeAll(std::initializer_list<std::string_view> parts) {
  if (c_.closing.load()) return asio::error::operation_aborted;
  if (c_.timedOut || Clock::now() >= writeDeadline_) return beast::error::timeout;
  std::size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  bool piped = total >= gather_.limit;
  // What the pipe still holds goes out before a small write's bytes.
  if (!piped && pipe_) {
    if (error_code e = pipeError(pipe_->Drain(), c_)) return e;
  }
  auto& sock = beast::get_lowest_layer(s_);
  error_code ec;
  if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
  if (ec) return ec;
  auto handle = static_cast<std::intptr_t>(sock.native_handle());
  if (piped && !pipe_) {
    try {
      pipe_.emplace(handle);
    } catch (const std::system_error&) {
      piped = false;  // no thread to be had: this write is sent by the connection's own thread
    }
  }
  const BIO_METHOD* method = GatherBioMethod();
  BIO* gatherer = method ? BIO_new(method) : nullptr;
  if (!gatherer) return asio::error::no_memory;
  gather_.bytes.clear();
  BIO_set_data(gatherer, &gather_);
  BIO_set_init(gatherer, 1);

  SSL* ssl = s_.native_handle();
  BIO* engineBio = SSL_get_wbio(ssl);
  BIO_up_ref(engineBio);
  SSL_set0_wbio(ssl, gatherer);
  // Keep the record buffer for the whole answer instead of freeing it after every record.
  bool releaseBuffers = (SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) != 0;
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);

  // Hands the gathered records to the pipe, or to the kernel, waiting for room within the write
  // deadline.
  auto flush = [&]() -> error_code {
    if (gather_.bytes.empty()) return {};
    if (piped) return pipeError(pipe_->Hand(gather_.bytes, writeDeadline_), c_);
    std::string_view out = gather_.bytes;
    while (!out.empty()) {
      if (c_.closing.load()) return asio::error::operation_aborted;
      SendOutcome sent = SendSome(handle, out.data(), out.size());
      if (sent.sent >= 0) {
        out.remove_prefix(static_cast<std::size_t>(sent.sent));
      } else if (sent.retry) {
        const Clock::time_point waitStart = Clock::now();
        error_code e = run(writeDeadline_, [&](error_code& ec) { ec = s_.next_layer().WaitReady(true); });
        flushWaitNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - waitStart).count();
        if (e) return e;
      } else {
        return error_code(errno != 0 ? errno : EPIPE, boost::system::system_category());
      }
    }
    gather_.bytes.clear();
    return {};
  };
  // One record of `data` (at most kRecordBytes).
  auto put = [&](std::string_view data) -> error_code {
    while (true) {
      // Checked per record too: a client that keeps up never makes the write wait, so the
      // deadline timer alone would not stop it.
      if (c_.closing.load()) return asio::error::operation_aborted;
      if (Clock::now() >= writeDeadline_) return beast::error::timeout;
      ERR_clear_error();
      std::size_t written = 0;
      if (SSL_write_ex(ssl, data.data(), data.size(), &written) == 1) return {};
      int err = SSL_get_error(ssl, 0);
      if (err == SSL_ERROR_WANT_WRITE) {
        if (error_code e = flush()) return e;
        continue;
      }
      if (err == SSL_ERROR_SSL) return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
      return error_code(errno != 0 ? errno : EPIPE, boost::system::system_category());
    }
  };
  std::size_t records = (total + kRecordBytes - 1) / kRecordBytes;
  std::size_t recordSize = records ? (total + records - 1) / records : 0;
  // Walks the parts record by record: a record inside one part goes from the caller's bytes, one
  // that spans parts (a chunk's header or trailer with the body's ends) is gathered in staging_.
  const std::string_view* part = parts.begin();
  std::size_t offset = 0;
  for (std::size_t done = 0; done < total && !ec;) {
    std::size_t want = std::min(recordSize, total - done);
    while (part->size() == offset) ++part, offset = 0;
    if (part->size() - offset >= want) {
      ec = put(part->substr(offset, want));
      offset += want;
    } else {
      staging_.clear();
      while (staging_.size() < want) {
        while (part->size() == offset) ++part, offset = 0;
        std::size_t take = std::min(want - staging_.size(), part->size() - offset);
        staging_.append(part->substr(offset, take));
        offset += take;
      }
      ec = put(staging_);
    }
    done += want;
  }
  if (!ec) ec = flush();

  if (releaseBuffers) SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_set0_wbio(ssl, engineBio);  // frees the gatherer
  return ec;
}

bool Session::readRequestHeader(bool first) {
  if (!first && buf_.size() == 0) {
    // Kept alive: wait for the first byte of the next request within the idle limit.
    std::size_t n = 0;
    error_code ec = run(Clock::now() + settings_.idleTimeout,
                        [&](error_code& e) { n = s_.read_some(buf_.prepare(4096), e); });
    if (ec) return false;
    buf_.commit(n);
  }
  Clock::time_point start = Clock::now();
  readDeadline_ = start + settings_.readTimeout;
  Clock::time_point headerDeadline =
      refuse_ ? refuseDeadline_ : std::min(readDeadline_, start + settings_.headerTimeout);
  std::size_t limit = refuse_ ? std::min(settings_.maxHeaderBytes, settings_.headerAllowance) : settings_.maxHeaderBytes;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
  parser_->body_limit(boost::none);  // the body reader bounds what is kept
  error_code ec = readHeaderBlock(headerDeadline, limit);
  releaseHeader();
  if (!ec) return true;
  if (budgetSpent_) {
    limits_.log.Note(LimitEvent::kHeaderBudget, "request header from " + remote_ + " refused: the " +
                                                     std::to_string(limits_.headerBudget.limit() >> 10) +
                                                     " KiB budget for unfinished request headers is spent");
    answerAndClose(503, "503 Service Unavailable: too many large request headers at once");
  } else if (ec == bhttp::error::header_limit) {
    answerAndClose(431);
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    answerAndClose(400);  // a malformed request
  }
  return false;
}

// Reads until the parser has the whole header, growing the buffer a step at a time. The parser
// takes complete fields out of the buffer as they come, so the limit counts what it took as well;
// the memory held (the fields taken and the buffer) beyond the allowance is drawn on the shared
// budget before it is used.
error_code Session::readHeaderBlock(Clock::time_point deadline, std::size_t limit) {
  // A buffer grown by an earlier body holds no header: only what the header needs is counted.
  if (buf_.capacity() > settings_.headerAllowance) buf_.shrink_to_fit();
  auto held = [&](std::size_t capacity) { return parser_->heldBytes + capacity; };
  if (!chargeHeader(held(buf_.capacity()))) return asio::error::no_buffer_space;
  std::size_t taken = 0;  // header bytes the parser has taken out of the buffer
  for (;;) {
    if (buf_.size() > 0) {
      error_code ec;
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      taken += used;
      if (taken > limit) return bhttp::error::header_limit;
      if (!ec && parser_->is_header_done()) return {};
      if (ec && ec != bhttp::error::need_more) return ec;
      if (!chargeHeader(held(buf_.capacity()))) return asio::error::no_buffer_space;
      if (!ec && used > 0) continue;
    }
    if (taken + buf_.size() > limit) return bhttp::error::header_limit;
    std::size_t room = limit + 1 - taken;  // enough to see that a header is too large
    std::size_t want = std::min(kHeaderReadStep, room - buf_.size());
    std::size_t need = buf_.size() + want;
    if (need > buf_.capacity()) {
      std::size_t capacity = std::max(need, std::min(buf_.capacity() * 2, room));
      if (!chargeHeader(held(capacity))) return asio::error::no_buffer_space;
      buf_.reserve(capacity);
    }
    std::size_t n = 0;
    error_code ec = run(deadline, [&](error_code& e) { n = s_.read_some(buf_.prepare(want), e); });
    buf_.commit(n);
    if (ec) return ec;
  }
}

// Makes the budget cover what an unfinished header holds beyond the allowance; false
// (budgetSpent_) when it cannot. A refused connection draws nothing: its header stays within the
// allowance.
bool Session::chargeHeader(std::size_t bytes) {
  if (refuse_) return true;
  std::size_t want = bytes > settings_.headerAllowance ? bytes - settings_.headerAllowance : 0;
  if (want > charged_) {
    if (!limits_.headerBudget.Take(want - charged_)) {
      budgetSpent_ = true;
      return false;
    }
  } else {
    limits_.headerBudget.Give(charged_ - want);
  }
  charged_ = want;
  return true;
}

// The header is parsed (or given up): a buffer grown past the allowance goes back to the size of
// what it still holds (the start of a body, say), and the budget gets its share back.
void Session::releaseHeader() {
  if (buf_.capacity() > settings_.headerAllowance) buf_.shrink_to_fit();
  limits_.headerBudget.Give(charged_);
  charged_ = 0;
}

// A fixed answer to a request that could not be read: the status line's text as the body, or
// `text` when given.
void Session::answerAndClose(int status, std::string_view text) {
  writeDeadline_ = refuse_ ? refuseDeadline_ : Clock::now() + settings_.writeTimeout;
  std::string line = std::to_string(status) + " " + std::string(http::StatusText(status));
  std::string body = text.empty() ? line : std::string(text);
  std::string out = "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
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
    parser_->bodyData = body_.data() + old;
    parser_->bodyRoom = want;
    error_code ec = run(readDeadline_, [&](error_code& e) { bhttp::read(s_, buf_, *parser_, e); });
    body_.resize(old + (want - parser_->bodyRoom));
    parser_->bodyRoom = 0;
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
    parser_->bodyData = scratch.data();
    parser_->bodyRoom = scratch.size();
    error_code ec = run(readDeadline_, [&](error_code& e) { bhttp::read(s_, buf_, *parser_, e); });
    skipped += scratch.size() - parser_->bodyRoom;
    parser_->bodyRoom = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) break;
  }
  if (!parser_->is_done()) closeAfter_ = true;
}

void Session::close(bool graceful) {
  auto& sock = beast::get_lowest_layer(s_);
  // Records still in the pipe go out before close_notify; on a hard close they are dropped.
  if (graceful && !c_.closing.load()) settle();
  pipe_.reset();
  if (graceful && !dead_ && !c_.closing.load()) {
    // Send close_notify and give the client a moment to read the last answer before the close,
    // so unread input does not turn the close into a reset that destroys that answer.
    Clock::time_point deadline = Clock::now() + kCloseGrace;
    error_code ec = run(deadline, [&](error_code& e) { s_.shutdown(e); });
    if (ec && sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
      char scratch[4096];
      while (!run(deadline, [&](error_code& e) { s_.next_layer().read_some(asio::buffer(scratch), e); })) {
      }
    }
  }
  c_.closeSocket();
}

void Session::serve() {
  Clock::time_point handshakeDeadline =
      refuse_ ? refuseDeadline_
              : Clock::now() + std::min<Clock::duration>(settings_.readTimeout, settings_.headerTimeout);
  error_code ec = run(handshakeDeadline, [&](error_code& e) { s_.handshake(ssl::stream_base::server, e); });
  if (ec) {
    if (c_.closing.load()) return close(false);
    if (ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST) {
      // Plain HTTP on the TLS port: tell the client in words it can read.
      writeDeadline_ = Clock::now() + settings_.writeTimeout;
      run(writeDeadline_, [&](error_code& e) {
        asio::write(s_.next_layer(),
                    asio::buffer(std::string_view("HTTP/1.0 400 Bad Request\r\n\r\n"
                                                  "Client sent an HTTP request to an HTTPS server.\n")),
                    e);
      });
    }
    // A refused client that does not finish its handshake in time is counted already.
    if (!refuse_) Log("http: TLS handshake error from " + remote_ + ": " + ioErrorText(ec));
    close(false);
    return;
  }
  if (refuse_) {
    if (readRequestHeader(true)) answerAndClose(503, "503 Service Unavailable: too many connections");
    close(answeredError_);
    return;
  }
  for (bool first = true;; first = false) {
    if (!readRequestHeader(first)) {
      close(answeredError_);
      return;
    }
    if (!c_.markBusy()) {
      close(false);  // closed to make room for a newer connection
      return;
    }
    answerStart_ = Clock::now();
    writeDeadline_ = answerStart_ + settings_.writeTimeout;
    RequestParser& msg = *parser_;
    body_.clear();
    bodyFailed_ = bodySkipped_ = continueSent_ = headersSent_ = false;
    closeAfter_ = !msg.keep_alive() || c_.closing.load();
    expectContinue_ = msg.version >= 11 && CommaListHas(msg.headers.get("Expect"), "100-continue");

    http::Request req;
    req.method = msg.method;
    req.target = msg.target;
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
    req.versionMinor = msg.version % 10;
    req.headers = std::move(msg.headers);
    req.remoteAddr = remote_;
    req.bodyReader = [this](std::size_t limit) { return readBody(limit); };

    ConnWriter w(*this, req.method == "HEAD", msg.version >= 11);
    try {
      handler_(w, req);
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
    c_.markIdle();
  }
}

}  // namespace

error_code DeadlineSocket::WaitReady(bool forWrite) {
  for (;;) {
    if (conn_.closing.load()) return asio::error::operation_aborted;
    Clock::time_point now = Clock::now();
    if (conn_.timedOut || now >= conn_.deadline) {
      conn_.timedOut = true;
      return beast::error::timeout;
    }
    // Rounded up, so that a wait never ends just before the deadline and spins.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(conn_.deadline - now);
    SocketReady r = WaitSocket(static_cast<std::intptr_t>(sock_.native_handle()), forWrite, left);
    if (r == SocketReady::kReady) return {};
    if (r == SocketReady::kFailed) return asio::error::bad_descriptor;
  }
}

bool Connection::markBusy() {
  std::int64_t since = idleSince.load();
  while (since != kEvicted) {
    if (idleSince.compare_exchange_weak(since, kBusy)) return true;
  }
  return false;
}

void Connection::markIdle() {
  std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t since = idleSince.load();
  while (since != kEvicted && !idleSince.compare_exchange_weak(since, now)) {
  }
}

void Connection::forceClose() {
  std::lock_guard lock(mu);
  if (handle >= 0) ShutdownSocket(handle);
}

void Connection::closeSocket() {
  std::lock_guard lock(mu);
  error_code ec;
  if (stream) beast::get_lowest_layer(*stream).close(ec);
  handle = -1;
}

void ServeConnection(const ServerSettings& settings, const http::Handler& handler, ssl::context& tls,
                     Connection& conn, tcp::socket sock, SharedLimits& limits, bool refuse) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote = "unknown";
  if (auto ep = sock.remote_endpoint(ec); !ec) remote = endpointText(ep);
  // Blocking calls with waits of our own: the socket never blocks inside a call.
  sock.non_blocking(true, ec);
  {
    std::lock_guard lock(conn.mu);
    conn.handle = static_cast<std::intptr_t>(sock.native_handle());
  }
  try {
    conn.stream.emplace(DeadlineSocket(std::move(sock), conn), tls);
    Session(settings, handler, conn, remote, limits, refuse).serve();
  } catch (const std::exception& e) {
    Log("http: connection " + remote + ": " + e.what());
  }
  // The TLS state and this thread's OpenSSL state are freed before the connection counts as
  // gone, so that Stop() returning means no connection owns anything any more.
  conn.closeSocket();
  conn.stream.reset();
  OPENSSL_thread_stop();
}

}  // namespace pv::frame
