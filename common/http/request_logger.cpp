// The request log line written after each routed handler returns.
#include "common/http/request_logger.h"

#include <chrono>
#include <utility>

#include "common/base/duration_text.h"
#include "common/base/process_log.h"

namespace pv {

// Times a handler on the steady clock, which wall-clock changes don't disturb, and logs once it
// returns. Method and target are read after `inner`, so the line shows any change it made to them.
http::Handler Logger(http::Handler inner, std::string name) {
  return [inner = std::move(inner), name = std::move(name)](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    inner(w, r);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    Logf("%s %s %s %s", r.method.c_str(), r.target.c_str(), name.c_str(), DurationText(took).c_str());
  };
}

}  // namespace pv
