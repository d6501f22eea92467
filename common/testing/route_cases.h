// Table-driven checks of a router for tests: requests split as the frame splits them, the
// answer's status, body, Location and path variables, and log lines kept out of the output.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/process_log.h"
#include "common/http/router.h"

namespace pv::test {

struct Answer {
  int status = 0;
  std::string body;
  std::string location;
  std::map<std::string, std::string> vars;
};

// Splits a target as the frame does: path percent-decoded, query kept raw.
inline http::Request makeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = http::PercentDecode(target.substr(0, q), false);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  return r;
}

inline Answer serve(const Router& router, const std::string& method, const std::string& target) {
  http::Request r = makeRequest(method, target);
  http::ResponseRecorder w;
  router.Serve(w, r);
  return {w.status, w.body, w.sentHeaders.get("Location"), r.vars};
}

// A handler that answers with the route name, so a test sees which row ran.
inline http::Handler answerWith(std::string name) {
  return [name](http::ResponseWriter& w, http::Request&) { w.write(name); };
}

// Captures log lines without their date and time prefix.
inline std::mutex gLogMutex;
inline std::vector<std::string> gLogLines;
inline void captureLog(std::string_view line) {
  std::lock_guard lock(gLogMutex);
  std::string text(line.substr(line.size() >= 20 ? 20 : 0));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  gLogLines.push_back(text);
}

class LogCapture {
 public:
  LogCapture() {
    gLogLines.clear();
    SetLogSinkForTest(captureLog);
  }
  ~LogCapture() { SetLogSinkForTest(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(gLogMutex);
    return gLogLines;
  }
};

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;      // exact body
  const char* location;  // expected Location ("" when none)
  std::map<std::string, std::string> vars;
};

inline void runCases(const Router& router, const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer a = serve(router, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 301) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.location, c.location);
    EXPECT_EQ(a.vars, c.vars);
  }
}

}  // namespace pv::test
