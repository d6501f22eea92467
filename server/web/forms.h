// Form fields of a request: the url-encoded body and the query, body first.
#pragma once

#include <map>
#include <string>

#include "common/http/http.h"
#include "common/base/result.h"

namespace pv::server {

// Form bodies larger than this are refused with 413.
inline constexpr std::size_t kMaxFormBytes = 1 << 20;

// Parsed form fields; the first value of each name.
struct Form {
  std::map<std::string, std::string> fields;
  std::string Get(const std::string& name) const;
};

// Splits "a=1&b=two+words" into decoded names and values; the first value of a name wins.
void ParseUrlEncoded(std::string_view text, std::map<std::string, std::string>& into);

// The request's form: fields of an "application/x-www-form-urlencoded" body, then those of the
// query for names the body lacks. Errors: the body could not be read (kFailed); a body over
// kMaxFormBytes gives "request body too large" (kDenied).
Result<Form> ReadForm(http::Request& r);

// ReadForm that answers a failure itself: 413 "request body too large" or 400 "Bad Request".
// Returns false when it answered.
bool ReadFormOrAnswer(http::ResponseWriter& w, http::Request& r, Form& out);

}  // namespace pv::server
