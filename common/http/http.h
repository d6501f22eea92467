// The request, response writer and handler types that the HTTPS frame, the router and every
// handler share. The frame implements ResponseWriter over a TLS connection; ResponseRecorder
// implements it in memory for tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/result.h"

namespace pv::http {

// Header fields in the order they were added; names compare without regard to letter case.
class Headers {
 public:
  // First value of the field, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The body of a request as read under a size limit.
struct Body {
  std::string data;        // at most `limit` bytes
  bool tooLarge = false;   // the body had more than `limit` bytes; data holds the first `limit`
};

struct Request {
  std::string method;        // as sent, e.g. "GET"
  std::string target;        // the request target exactly as in the request line (path and query)
  std::string path;          // the path part of target, percent-decoded
  std::string rawQuery;      // the part after "?", undecoded; empty when none
  int versionMinor = 1;      // HTTP/1.x
  Headers headers;
  std::string remoteAddr;    // "ip:port" of the peer
  std::map<std::string, std::string> vars;  // path variables set by the router
  // What a wrapper learnt of the request for the handlers after it (for instance who sent it:
  // the server's access control notes the caller here). Never read from the wire.
  std::map<std::string, std::string> notes;

  // Reads the body (once) under a size limit. Set by the frame; a test sets it to a lambda.
  // An I/O failure or the read deadline gives an Error. A body over the limit sets
  // Body::tooLarge and makes the frame close the connection after the answer.
  std::function<Result<Body>(std::size_t limit)> bodyReader;

  Result<Body> readBody(std::size_t limit) const {
    if (!bodyReader) return Body{};
    return bodyReader(limit);
  }
};

// What a handler writes its answer through. Not thread-safe: one handler, one thread.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields of the answer; changes after the status is written have no effect.
  virtual Headers& header() = 0;
  // Sends the status line and headers (on the first call only). Without an explicit call,
  // the first write sends status 200.
  virtual void writeHeader(int status) = 0;
  // Sends body bytes. Small answers are held back and sent with a Content-Length when the
  // handler returns; longer ones go out chunked. Returns false once the connection has failed
  // or the write deadline has passed; later writes fail too.
  virtual bool write(std::string_view data) = 0;
  // Closes the connection without a (further) answer.
  virtual void abort() = 0;
  // Lets this answer take up to `limit` from the end of its request's headers when that is longer
  // than the server's write limit (a stream meant to last longer); never shortens it. Later
  // answers on the connection have the server's limit again.
  virtual void extendWriteLimit(std::chrono::nanoseconds limit) = 0;
  // True once the server has begun closing this connection (it is stopping): a long handler
  // may end early, since its answer will not be delivered.
  virtual bool closing() const { return false; }
  // Sets a field sent after the body of a chunked answer (a figure known only at its end). An
  // answer sent whole (with a length) or over HTTP/1.0 carries no trailer: the field is dropped.
  virtual void setTrailer(std::string_view, std::string) {}
  // The time this connection's sends have waited so far for room in the socket (the peer or the
  // network not keeping up), where the frame measures it; nullopt elsewhere.
  virtual std::optional<std::int64_t> socketWaitNs() const { return std::nullopt; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The first value of a query parameter (decoded); nullopt when the query lacks it.
std::optional<std::string> QueryParam(const Request& r, std::string_view key);
// The same, "" when absent.
std::string QueryValue(const Request& r, std::string_view key);

// The user name and password of a "Basic" Authorization header; ok false when absent or malformed.
struct BasicCredentials {
  std::string username;
  std::string password;
  bool ok = false;
};
BasicCredentials BasicAuth(const Request& r);

// A plain-text error answer: Content-Type "text/plain; charset=utf-8", nosniff, the status
// and the text followed by a newline.
void Error(ResponseWriter& w, std::string_view text, int status);

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

// Percent-decodes a path or query component; `plusAsSpace` for query values. Malformed escapes
// are kept as they are.
std::string PercentDecode(std::string_view text, bool plusAsSpace);

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - . _ ~.
std::string PercentEncode(std::string_view text);

// Guesses a Content-Type from the first bytes of a body that has none, as browsers do for the
// common cases: HTML, plain text (UTF-8) or "application/octet-stream".
std::string DetectContentType(std::string_view data);

// An in-memory ResponseWriter for tests and for handlers that build an answer before sending it.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  void abort() override { aborted = true; }
  void extendWriteLimit(std::chrono::nanoseconds limit) override { writeLimit = std::max(writeLimit, limit); }
  void setTrailer(std::string_view name, std::string value) override { trailers.set(name, std::move(value)); }

  int status = 0;           // 0 until written; write() without writeHeader() gives 200
  Headers sentHeaders;      // the headers as they were when the status was written
  std::string body;
  bool aborted = false;
  std::chrono::nanoseconds writeLimit{0};  // the longest limit asked for; 0 when none
  Headers trailers;

 private:
  Headers headers_;
};

}  // namespace pv::http
