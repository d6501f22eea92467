// The request log wrapper: one line per handled request with route name and handler time.
#pragma once

#include <string>

#include "common/http/http.h"

namespace pv {

// Returns a handler that runs `inner`, then logs "%s %s %s %s": the method, the request target
// as received (path and query), `name`, and the time `inner` took as DurationText ("1.234ms").
// A handler that never returns writes no line. Thread-safe if `inner` is.
http::Handler Logger(http::Handler inner, std::string name);

}  // namespace pv
