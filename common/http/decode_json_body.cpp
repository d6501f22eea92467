// The request body decoder of the REST handlers and the JSON answer writer.
#include "common/http/decode_json_body.h"

#include "common/json/json_reader.h"
#include "common/json/json_text.h"
#include "common/base/process_log.h"

namespace pv {
namespace {

// RFC 7230 token characters.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The media type of a Content-Type value: its leading run of token characters and "/", in
// lower case; parameters are not looked at.
std::string mediaType(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!isTokenChar(c) && c != '/') break;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

BodyDecodeResult reject(int status, std::string msg) {
  BodyDecodeResult r;
  r.kind = BodyDecodeResult::kMalformed;
  r.malformed = malformedRequest{status, std::move(msg)};
  return r;
}

BodyDecodeResult tooLarge() { return reject(413, "Request body must not be larger than 10KB"); }

bool onlySpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace

namespace detail {

BodyDecodeResult decodeJSONBody(http::Request& r, const json::detail::TypeInfo* type, void* dst) {
  std::string contentType = r.headers.get("Content-Type");
  if (!contentType.empty() && mediaType(contentType) != "application/json")
    return reject(415, "Content-Type header is not application/json");

  Result<http::Body> body = r.readBody(kMaxBodyBytes);
  if (!body.ok()) {
    BodyDecodeResult out;
    out.kind = BodyDecodeResult::kOther;
    out.other = body.error();
    return out;
  }
  const std::string& data = body->data;
  // `tooLarge` means more bytes followed the ones we hold: a value that is not complete within
  // them ran into the limit, which is how a size-limited read reports it.
  const bool more = body->tooLarge;

  using json::detail::ReadResult;
  ReadResult rr = json::detail::ReadValue(data, type, dst, true);
  switch (rr.kind) {
    case ReadResult::kSyntax:
      return reject(400, Sprintf("Request body contains badly-formed JSON (at position %zu)", rr.position));
    case ReadResult::kUnexpectedEnd:
      return more ? tooLarge() : reject(400, "Request body contains badly-formed JSON");
    case ReadResult::kEmpty:
      return more ? tooLarge() : reject(400, "Request body must not be empty");
    case ReadResult::kOk:
      break;
  }
  if (rr.openEnd && more) return tooLarge();
  if (rr.problem == ReadResult::kTypeError)
    return reject(400, "Request body contains an invalid value for the " + json::detail::QuoteText(rr.field) +
                           " field (at position " + std::to_string(rr.typeOffset) + ")");
  if (rr.problem == ReadResult::kUnknownField)
    return reject(400, "Request body contains unknown field " + json::detail::QuoteText(rr.field));
  if (more || !onlySpace(std::string_view(data).substr(rr.end)))
    return reject(400, "Request body must only contain a single JSON object");
  return {};
}

}  // namespace detail

void AnswerBodyError(http::ResponseWriter& w, const BodyDecodeResult& result) {
  switch (result.kind) {
    case BodyDecodeResult::kOk:
      return;
    case BodyDecodeResult::kMalformed:
      http::Error(w, result.malformed.msg, result.malformed.status);
      return;
    case BodyDecodeResult::kOther:
      Log(result.other.text);
      http::Error(w, "Internal Server Error", 500);
      return;
  }
}

void WriteJSON(http::ResponseWriter& w, std::string_view json) {
  w.header().set("Content-Type", "application/json; charset=UTF-8");
  w.writeHeader(200);
  std::string line(json);
  line += '\n';
  w.write(line);
}

}  // namespace pv
