/*
 * Posts new-job forms straight to the handler and checks what the user would be told and what was
 * put on the speed list. Each post goes through newJobUI with a hand-made request, and the queued
 * messages are read back out of the session cookie in the response. Accepted forms start real
 * background tasks against agents that cannot be reached, so the fixture waits for those tasks
 * after each test. Configuration, session store and speed list are shared by the whole process, so
 * they are set anew before each test.
 */
#include "server/job_pages.h"

#include <gtest/gtest.h>

#include <ctime>

#include "server/job_dispatch.h"
#include "server/sessions.h"
#include "server/speed_tests.h"

namespace pv::server {
namespace {

// The session store and DecodeSessionCookie must be given the same key, or post() could not read
// the cookie.
const std::string kSessionKey(16, 'p');

class NewJobForm : public ::testing::Test {
 protected:
  void SetUp() override {
    Configuration cfg;
    // Nothing listens on port 1: the tasks the form starts fail at once.
    cfg.Agents = std::vector<Agent>{{.ID = "1", .Name = "a", .FQDN = "127.0.0.1", .Port = "1"},
                                    {.ID = "2", .Name = "b", .FQDN = "127.0.0.2", .Port = "1"}};
    InstallConfig(cfg, "/nonexistent/config.json", ConfigFileState::kRead);
    InitSessionStore(kSessionKey);
    ResetSpeedTests();
  }
  void TearDown() override { WaitForDispatchTasks(); }

  // Posts the form; returns the queued flash messages (empty when no session was saved).
  std::vector<std::string> post(const std::string& body, http::ResponseRecorder& w) {
    http::Request r;
    r.method = "POST";
    r.path = r.target = "/jobs/add";
    r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    // Hands over the whole body at once and ignores the size asked for.
    r.bodyReader = [body](std::size_t) { return Result<http::Body>(http::Body{body, false}); };
    newJobUI(w, r);
    std::string cookie = w.sentHeaders.get("Set-Cookie");
    if (cookie.empty()) return {};
    // Cuts the value out from behind "session=" up to the first semicolon: in "session=abc;
    // Path=/" the semicolon is at 11, and 11 less the 8 characters of the prefix leaves the 3 of
    // "abc".
    cookie = cookie.substr(std::string("session=").size(), cookie.find(';') - std::string("session=").size());
    Session s = DecodeSessionCookie(cookie, kSessionKey, std::time(nullptr)).value();
    auto it = s.values.find("_flash");
    return it == s.values.end() ? std::vector<std::string>{} : std::get<std::vector<std::string>>(it->second);
  }
};

TEST_F(NewJobForm, ChecksQueueMessagesAndSpeedLengths) {
  using V = std::vector<std::string>;
  // The expected messages are in queue order, so a duration message stands before the result, even
  // when the agents are refused.
  const std::string ok = "Successfully added job", bad = "Invalid Source or Destination";
  struct Case {
    std::string body;
    V flashes;
    std::string speedDuration;  // of the request added to the speed list; "" when none
  } cases[] = {
      {"testType=speed&Source=1&destchk=agent&DestinationAgent=2&duration=abc",
       V{"Invalid duration, used 1 second default", ok}, "1"},
      {"testType=speed&Source=1&destchk=agent&DestinationAgent=2&duration=45", V{"Maximum duration exceeded", ok}, "30"},
      {"testType=speed&Source=1&destchk=agent&DestinationAgent=2&duration=-5", V{ok}, "-5"},
      {"testType=speed&Source=2&destchk=agent&DestinationAgent=2&duration=%2B3", V{ok}, "3"},
      {"testType=speed&Source=1&destchk=custom&DestinationAgent=2&duration=3", V{bad}, ""},
      {"testType=speed&Source=9&destchk=agent&DestinationAgent=2&duration=x",
       V{"Invalid duration, used 1 second default", bad}, ""},
      {"testType=connect&Source=1&destchk=custom&DestinationCustom=h&port=80x", V{"Invalid port"}, ""},
      {"testType=connect&Source=1&destchk=custom&DestinationCustom=h&port=99999", V{ok}, ""},
      {"testType=connect&Source=1&destchk=agent&DestinationAgent=7&port=80", V{bad}, ""},
      {"testType=ping&Source=9&destchk=custom&DestinationCustom=h", V{bad}, ""},
      {"testType=ping&Source=1&destchk=custom", V{ok}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Empties the list, so that a request found below was added by this row and not by an earlier
    // one.
    ResetSpeedTests();
    http::ResponseRecorder w;
    EXPECT_EQ(post(c.body, w), c.flashes);
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.sentHeaders.get("Location"), "/jobs/add");
    // The entry is still there although its task may already have run: TestSpeed removes it only
    // after an agent has answered, and none does here.
    auto added = FindSpeedTestAndSweep("", SpeedClock::now());  // the server's requests carry no uuid
    EXPECT_EQ(added ? added->Duration : "", c.speedDuration);
    if (added) {
      EXPECT_EQ(added->State, "pending");
    }
  }
}

TEST_F(NewJobForm, UnknownTestTypeAnswersEmpty) {
  http::ResponseRecorder w;
  // The handler returns before it saves the session, so there is no cookie and post() gives an
  // empty list.
  EXPECT_TRUE(post("testType=trace&Source=1", w).empty());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(SpeedTestCount(), 0u);
}

}  // namespace
}  // namespace pv::server
