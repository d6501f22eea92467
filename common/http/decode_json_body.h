// The one reader of JSON request bodies used by every REST handler, and the JSON answer writer.
#pragma once

#include <string>
#include <string_view>

#include "common/http/http.h"
#include "common/json/json.h"
#include "common/base/result.h"

namespace pv {

// The rejection of a request body: the status to answer and its message.
struct malformedRequest {
  int status = 0;
  std::string msg;
};

// The outcome of decodeJSONBody.
struct BodyDecodeResult {
  enum Kind { kOk, kMalformed, kOther } kind = kOk;
  malformedRequest malformed;  // when kMalformed
  Error other;                 // when kOther (read error, deadline)
  bool ok() const { return kind == kOk; }
};

// The limit on request bodies.
inline constexpr std::size_t kMaxBodyBytes = 10240;

namespace detail {
BodyDecodeResult decodeJSONBody(http::Request& r, const json::detail::TypeInfo* type, void* dst);
}  // namespace detail

// Reads the request's JSON body into `dst`: Content-Type must be application/json when given
// (415), the body is limited to 10240 bytes (413), keys are matched without regard to letter
// case and unknown keys are rejected, exactly one JSON value is allowed; every rejection (400,
// 413, 415) is a malformedRequest with the message the clients see. A read error is kOther.
// On a rejection `dst` may be partly filled. Thread-safe.
template <class T>
BodyDecodeResult decodeJSONBody(http::ResponseWriter& w, http::Request& r, T& dst) {
  (void)w;  // the size limit needs no writer here: the frame closes the connection itself
  return detail::decodeJSONBody(r, json::detail::typeOf<T>(), &dst);
}

// Answers a failed decode the way every handler does: a malformedRequest with its status and
// message as a plain-text error; any other error is logged (its text alone) and answered 500
// "Internal Server Error".
void AnswerBodyError(http::ResponseWriter& w, const BodyDecodeResult& result);

// Writes a JSON answer: Content-Type "application/json; charset=UTF-8", status 200, then `json`
// and a newline.
void WriteJSON(http::ResponseWriter& w, std::string_view json);

// Writes `record` as a compact JSON answer (see WriteJSON).
template <class T>
void WriteJSONRecord(http::ResponseWriter& w, const T& record) {
  WriteJSON(w, json::Encode(record));
}

}  // namespace pv
