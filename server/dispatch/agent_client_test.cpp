// Calls to agents: the key pinned at the first answer, tokens, and the lock left free.
#include "server/dispatch/agent_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/http/https_server.h"
#include "common/platform/config_file.h"
#include "common/secrets/basicauth.h"
#include "common/testing/temp_folder.h"
#include "server/testing/server_test_kit.h"

namespace pv::server {
namespace {

using namespace std::chrono_literals;

// A loopback HTTPS server with a certificate of its own, answering every request with the
// Authorization header it saw and whether the configuration lock was free during the request.
struct TestAgent {
  TestAgent(const std::filesystem::path& dir, const std::string& name, const ConfigStore& config) {
    auto started = test::StartLoopbackHttps(dir, name, [this, &config](http::ResponseWriter& w, http::Request& r) {
      // Asks for the configuration lock from another thread; while a caller held it over the
      // call, the snapshot could not be taken.
      auto snapshot = std::async(std::launch::async, [&config] { return config.Snapshot(); });
      lockFree = snapshot.wait_for(1s) == std::future_status::ready;
      w.write("auth=" + r.headers.get("Authorization") + " path=" + r.path);
    });
    EXPECT_TRUE(started.ok()) << started.message();
    if (started.ok()) server = std::move(*started);
  }
  std::string port() const { return std::to_string(server->port()); }

  std::unique_ptr<HttpsServer> server;
  std::atomic<bool> lockFree{false};
};

class AgentClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // Installs a configuration holding `agents` and saving into the test folder.
  void install(std::vector<Agent> agents) {
    Configuration cfg;
    cfg.Agents = std::move(agents);
    config_.Install(cfg, dir_.path() / "config.json", ConfigFileState::kRead);
  }
  Agent configured(size_t i) { return config_.Snapshot().Agents->at(i); }
  client::Answer call(const Agent& agent, const AgentCall& c) { return CallAgent(config_, agent, c); }

  test::TempFolder dir_{"pv-agent-client-"};
  ConfigStore config_;
};

TEST_F(AgentClient, RecordsThePinAtTheFirstAnswerAndSendsTheToken) {
  TestAgent agent(dir_.path(), "a", config_);
  Agent record{.ID = "3", .FQDN = "127.0.0.1", .Port = agent.port()};
  Agent other{.ID = "4", .FQDN = "127.0.0.1", .Port = agent.port()};
  install({other, record});

  client::Answer a = call(record, {.path = "/info", .bearerToken = "tok"});
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(a.body, "auth=Bearer tok path=/info");
  EXPECT_TRUE(agent.lockFree);
  ASSERT_FALSE(a.peerKey.empty());
  EXPECT_EQ(configured(1).TLSPin, a.peerKey);
  EXPECT_EQ(configured(0).TLSPin, "") << "only the agent with the called ID is pinned";
  auto saved = ReadWholeFile(dir_.path() / "config.json");
  ASSERT_TRUE(saved.ok());
  EXPECT_NE(saved->find(a.peerKey), std::string::npos);

  // Without a token no Authorization header goes out; the pinned call to the same key passes.
  client::Answer pinned = call(configured(1), {.path = "/x"});
  EXPECT_TRUE(pinned.ok()) << pinned.error;
  EXPECT_EQ(pinned.body, "auth= path=/x");
}

TEST_F(AgentClient, AnotherKeyFailsTheCallWithTheClientsText) {
  TestAgent first(dir_.path(), "first", config_), second(dir_.path(), "second", config_);
  Agent record{.ID = "1", .FQDN = "127.0.0.1", .Port = first.port()};
  install({record});
  ASSERT_TRUE(call(record, {.path = "/info"}).ok());
  Agent pinned = configured(0);
  ASSERT_FALSE(pinned.TLSPin.empty());

  // The same record now reaches a server with another key.
  pinned.Port = second.port();
  client::Answer refused = call(pinned, {.path = "/info"});
  EXPECT_FALSE(refused.answered);
  EXPECT_NE(refused.error.find("pinned public key"), std::string::npos) << refused.error;
  EXPECT_EQ(configured(0).TLSPin, pinned.TLSPin) << "a refused call keeps the recorded pin";
}

TEST_F(AgentClient, NoPinWithoutAnAnswerOrForAChangedRecord) {
  TestAgent agent(dir_.path(), "a", config_);
  Agent moved{.ID = "1", .FQDN = "127.0.0.1", .Port = agent.port()};
  // The configured agent was edited to another port while the call ran: nothing is recorded.
  install({Agent{.ID = "1", .FQDN = "127.0.0.1", .Port = "1"}});
  ASSERT_TRUE(call(moved, {.path = "/info"}).ok());
  EXPECT_EQ(configured(0).TLSPin, "");

  // A refused connection records nothing.
  install({moved});
  agent.server->Stop();
  client::Answer refused = call(moved, {.path = "/info"});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(configured(0).TLSPin, "");
}

TEST(AgentTokens, SealedUnderTheContextsKey) {
  ServerContext ctx;
  ctx.cryptKey = std::string(32, 'k');
  auto sealed = SealAgentToken(ctx, "agent-token");
  ASSERT_TRUE(sealed.ok()) << sealed.message();
  EXPECT_TRUE(sealed->starts_with("{CRYPT}"));
  EXPECT_EQ(AgentClearToken(ctx, *sealed).value(), "agent-token");
  EXPECT_EQ(AgentClearToken(ctx, "{CRYPT}!!!").error().kind, ErrorKind::kInvalid);
  ServerContext other;
  other.cryptKey = std::string(32, 'o');
  EXPECT_EQ(AgentClearToken(other, *sealed).error().kind, ErrorKind::kFailed);
}

}  // namespace
}  // namespace pv::server
