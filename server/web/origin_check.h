// Refusal of forged requests: a request that changes something is refused when the browser that
// sent it says it comes from a page of another origin. A request with none of the headers a
// browser adds comes from a script and is judged by its credentials alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http/http.h"

namespace pv::server {

// Why `r` counts as sent from another origin, or nullopt when it does not:
//  - "Sec-Fetch-Site" present: anything but "same-origin" or "none" (the user's own navigation);
//  - otherwise "Origin" present: an origin whose scheme, host and port differ from the server's
//    own, which is https and the request's "Host" (port 443 when it names none); "null" never
//    matches;
//  - otherwise "Referer" present: the same comparison with the origin of its address;
//  - none of the three: nullopt.
std::optional<std::string> CrossOriginReason(const http::Request& r);

// Guards a route that changes something: a request from another origin gets 403 with a short
// plain-text reason and a log line; `next` does not run. Thread-safe.
http::Handler RefuseCrossOrigin(http::Handler next);

}  // namespace pv::server
