// The agent's access control: who each route lets through.
#include "agent/access_control.h"

#include <gtest/gtest.h>

#include "agent/agent_config.h"
#include "agent/routers.h"
#include "common/secrets/test_data_ticket.h"
#include "common/testing/route_cases.h"

namespace pv::agent {
namespace {

using namespace std::chrono_literals;

// Each row is judged by cutting the value at "Bearer". "Bearer" + token passes without a space
// because only the text after the word counts, while a repeated word gives three pieces and fails
// even though both tokens are right.
TEST(BearerToken, OnlyTheExactTokenAfterOneBearerWord) {
  const std::string token = "abcDEF123-abcDEF123-abcDEF123-ab";
  struct Case {
    std::string header;
    bool valid;
  } cases[] = {
      {"Bearer " + token, true},
      {"Bearer      " + token + "   ", true},
      {"Token Bearer " + token, true},  // text before the word is ignored
      {"Bearer" + token, true},
      {"bearer " + token, false},
      {"Bearer " + token + " Bearer " + token, false},
      {"Bearer " + std::string("ABCdef123-abcDEF123-abcDEF123-ab"), false},
      {"Bearer " + token.substr(1), false},
      {"Basic " + token, false},
      {"", false},
      {"Bearer ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasValidBearerToken(c.header, token), c.valid) << c.header;
  // With no token configured, "Bearer " trims to an empty string that would equal the empty token,
  // so HasValidBearerToken needs its own check for emptiness.
  EXPECT_FALSE(HasValidBearerToken("Bearer ", ""));
  EXPECT_FALSE(HasValidBearerToken("Bearer", ""));
}

// The real router: the test-data row admits a ticket made with the agent's token for the asked
// stream, once and before its expiry; every other row, and every other use, is refused.
TEST(TestDataTickets, AdmitOneStreamOfTheirLengthOnTheTestDataRowOnly) {
  const std::string token = "agentToken-abcDEF123-abcDEF123-abc";
  // Config is shared by the whole process, so it is copied here and put back at the end. The
  // checks in between are EXPECTs, which carry on after a failure and so still reach the restore.
  Configuration saved = Config;
  Config.AuthToken = token;
  std::shared_ptr<Router> router = NewRouter();
  test::LogCapture log;
  // Sends one request through the real router, so the route's own choice of access check is tested
  // along with the check itself.
  auto get = [&](const std::string& method, const std::string& target, const std::string& bearer) {
    http::Request r = test::makeRequest(method, target);
    r.headers.set("Authorization", "Bearer " + bearer);
    http::ResponseRecorder w;
    router->Serve(w, r);
    return w;
  };
  // Tickets are minted against this one instant, but the access check reads the clock again for
  // each request.
  const auto now = TicketClock::now();
  // Shared by the first two cases, whose order matters: the first claims the ticket, and the
  // second is refused because of that claim.
  const std::string ticket = MintTestDataTicket(token, 0, now);
  struct Case {
    const char* name;
    std::string method, target, bearer;
    int status;
    std::string logged;  // the refusal's reason, "" when none is logged
  } cases[] = {
      {"the ticket for its stream", "GET", "/rest/v1/testdata?seconds=0", ticket, 200, ""},
      {"the same ticket again", "GET", "/rest/v1/testdata?seconds=0", ticket, 401, "used before"},
      {"replayed with a changed length", "GET", "/rest/v1/testdata?seconds=3", MintTestDataTicket(token, 0, now), 401,
       "made for a stream of 0 seconds"},
      {"after its expiry", "GET", "/rest/v1/testdata?seconds=0",
       MintTestDataTicket(token, 0, now - kTestDataTicketLifetime - 1s), 401, "expired"},
      {"another agent's ticket", "GET", "/rest/v1/testdata?seconds=0", MintTestDataTicket("other-agent", 0, now), 401,
       "signature does not match"},
      {"a ticket on another route", "POST", "/rest/v1/ping", MintTestDataTicket(token, 0, now), 401, ""},
      {"the agent's own token, as older callers send it", "GET", "/rest/v1/testdata?seconds=0", token, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture keeps the lines of earlier cases, so this count marks where the current case's
    // lines begin.
    std::size_t before = log.lines().size();
    http::ResponseRecorder w = get(c.method, c.target, c.bearer);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 200) {
      // Even a stream of 0 seconds answers with a body of 1024 bytes.
      EXPECT_EQ(w.body.size(), 1024u);
    }
    std::vector<std::string> lines = log.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> expected;
    if (!c.logged.empty()) expected.push_back("Test data ticket refused: " + c.logged);
    // A refusal must log exactly these lines in this order: admitsTicket gives its reason while
    // the condition is evaluated, before the 401 is logged. The ping case expects the Unauthorized
    // line alone. For admitted requests the log is not compared.
    if (c.status == 401) {
      expected.push_back("Unauthorized: " + c.target);
      EXPECT_EQ(lines, expected);
    }
  }
  Config = saved;
}

}  // namespace
}  // namespace pv::agent
