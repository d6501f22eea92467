// Pages whose change cannot be saved say so, and nothing claims what the files do not hold.
#include <gtest/gtest.h>

#include "server/testing/server_test_kit.h"
#include "server/web/agent_admin.h"
#include "server/web/job_pages.h"
#include "server/web/user_admin.h"

namespace pv::server {
namespace {

// Calls page handlers directly on a test server whose configuration and schedule files cannot be
// written, then checks both the messages shown and the state left in memory. SetUp points both
// stores into a missing folder. The post helper sends one form to a handler and returns the
// flashes it left, plus the redirect target when asked for.
class FailedSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves go into a folder that does not exist: every one of them fails.
    const std::filesystem::path gone = server_.folder.path() / "gone";
    Configuration cfg = DefaultConfiguration("{HASH}x");
    // The local port 1 is expected to refuse the connection, which gives a started test a known
    // failure.
    cfg.Agents = std::vector<Agent>{{.ID = "1", .Name = "a", .FQDN = "127.0.0.1", .Port = "1"}};
    ctx().config.Install(cfg, gone / "config.json", ConfigFileState::kRead);
    // Loading succeeds though the file is missing; the failure comes later, when an added schedule
    // is saved.
    ASSERT_TRUE(ctx().schedules.Load(gone / "schedules.json").ok());
  }
  ServerContext& ctx() { return *server_.ctx; }
  std::vector<std::string> post(void (*handler)(ServerContext&, http::ResponseWriter&, http::Request&),
                                const std::string& path, const std::string& body, std::string* location = nullptr) {
    http::ResponseRecorder w;
    http::Request r = test::FormRequest("POST", path, body);
    handler(ctx(), w, r);
    if (location) *location = w.sentHeaders.get("Location");
    return test::Flashes(w);
  }

  test::TestServer server_;
};

TEST_F(FailedSaves, UsersAndAgentsAreNotClaimed) {
  std::string location;
  std::vector<std::string> user = post(userAdd, "/useradmin/add", "username=bob&newpwd1=pw&newpwd2=pw", &location);
  ASSERT_EQ(user.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves the reason after the colon open.
  EXPECT_EQ(user[0].rfind("Failed: Unable to save config.json:", 0), 0u) << user[0];
  EXPECT_EQ(location, "/useradmin/add");
  // The one user comes from the default configuration; a kept "bob" would make two.
  EXPECT_EQ(ctx().config.Snapshot().Users.size(), 1u);

  std::vector<std::string> agent = post(addAgent, "/agentadmin/add", "fqdn=h&port=8443&authtoken=t", &location);
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_EQ(agent[0].rfind("Failed: Unable to save config.json:", 0), 0u) << agent[0];
  EXPECT_EQ(ctx().config.Agents().size(), 1u);
}

TEST_F(FailedSaves, ARepeatThatCannotBeKeptIsSaidSo) {
  std::vector<std::string> flashes =
      post(newJobUI, "/jobs/add", "testType=ping&Source=1&destchk=custom&DestinationCustom=h&repeat=7");
  // The failed start is flashed first and the lost repeat second, since the two fail
  // independently.
  ASSERT_EQ(flashes.size(), 2u);
  EXPECT_EQ(flashes[0].rfind("Failed: the test could not start: connection refused (job 1_", 0), 0u)
      << "the test itself was started, and said why it failed: " << flashes[0];
  EXPECT_EQ(flashes[1].rfind("Failed: the repeat was not kept: Unable to save schedules.json:", 0), 0u) << flashes[1];
  EXPECT_TRUE(ctx().schedules.Snapshot().empty());
}

}  // namespace
}  // namespace pv::server
