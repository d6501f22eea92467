// The browser-facing headers of every answer.
#include "server/web/page_headers.h"

#include <utility>

namespace pv::server {

// The returned handler owns the moved `next` and sets the headers first, because headers set after
// the answer has started would come too late.
http::Handler WithPageHeaders(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    http::Headers& h = w.header();
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Content-Security-Policy", kContentSecurityPolicy);
    h.set("Referrer-Policy", "same-origin");
    next(w, r);
  };
}

}  // namespace pv::server
