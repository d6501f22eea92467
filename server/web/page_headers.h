// The headers every answer of the server carries for browsers: no type sniffing, no framing by
// other pages, scripts, styles and forms of the server's own origin only, and no address sent
// to other sites.
#pragma once

#include "common/http/http.h"

namespace pv::server {

// The Content-Security-Policy of every answer. The page templates carry small inline scripts and
// the API browser inline styles, so inline code is allowed; everything else is the server's own.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// Sets X-Content-Type-Options "nosniff", the policy above and Referrer-Policy "same-origin" on
// the answer, then runs `next` (which may replace them). Thread-safe.
http::Handler WithPageHeaders(http::Handler next);

}  // namespace pv::server
