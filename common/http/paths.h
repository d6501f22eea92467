// Request paths: their clean form and safe redirect targets. Used by the router and the file
// servers alike.
#pragma once

#include <string>
#include <string_view>

#include "common/http/http.h"

namespace pv {

// The lexical clean form of an absolute path: "." segments and empty segments dropped, each
// ".." removing the segment before it (never above the root); a trailing "/" is kept.
// "" and "/a/.." give "/"; "/a//b/./c/../" gives "/a/b/".
std::string CleanPath(std::string_view path);

// A safe Location value for a redirect to `path` (decoded, absolute or relative): every byte
// but the unreserved characters and "/" percent-encoded, then "?" and the request's query when
// it has one (non-printable bytes escaped). Callers pass clean paths, so an absolute result
// never begins with "//".
std::string RedirectLocation(std::string_view path, const http::Request& r);

}  // namespace pv
