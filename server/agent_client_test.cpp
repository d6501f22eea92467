#include "server/agent_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/http/https_server.h"
#include "common/platform/config_file.h"
#include "common/secrets/basicauth.h"
#include "common/secrets/certs.h"
#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

using namespace std::chrono_literals;

// A loopback HTTPS server with a certificate of its own, answering every request with the
// Authorization header it saw and whether the configuration lock was free during the request.
struct TestAgent {
  explicit TestAgent(const std::filesystem::path& dir, const std::string& name) {
    ServerSettings s;
    s.port = 0;
    s.bindAddress = "127.0.0.1";
    s.certFile = (dir / (name + "-cert.pem")).string();
    s.keyFile = (dir / (name + "-key.pem")).string();
    EXPECT_TRUE(certs::Generate(s.certFile, s.keyFile, "127.0.0.1").ok());
    auto started = HttpsServer::Start(s, [this](http::ResponseWriter& w, http::Request& r) {
      // Asks for the configuration lock from another thread; while a caller held it over the
      // call, the snapshot could not be taken.
      auto snapshot = std::async(std::launch::async, [] { return ConfigSnapshot(); });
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
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    SetCryptKey(std::string(32, 'k'));
  }
  // Installs a configuration holding `agents` and saving into the test folder.
  void install(std::vector<Agent> agents) {
    Configuration cfg;
    cfg.Agents = std::move(agents);
    InstallConfig(cfg, dir_.path() / "config.json", ConfigFileState::kRead);
  }
  Agent configured(size_t i) { return ConfigSnapshot().Agents->at(i); }

  test::TempFolder dir_{"pv-agent-client-"};
};

TEST_F(AgentClient, RecordsThePinAtTheFirstAnswerAndSendsTheToken) {
  TestAgent agent(dir_.path(), "a");
  Agent record{.ID = "3", .FQDN = "127.0.0.1", .Port = agent.port()};
  Agent other{.ID = "4", .FQDN = "127.0.0.1", .Port = agent.port()};
  install({other, record});

  client::Answer a = CallAgent(record, {.path = "/info", .bearerToken = "tok"});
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
  client::Answer pinned = CallAgent(configured(1), {.path = "/x"});
  EXPECT_TRUE(pinned.ok()) << pinned.error;
  EXPECT_EQ(pinned.body, "auth= path=/x");
}

TEST_F(AgentClient, AnotherKeyFailsTheCallWithTheClientsText) {
  TestAgent first(dir_.path(), "first"), second(dir_.path(), "second");
  Agent record{.ID = "1", .FQDN = "127.0.0.1", .Port = first.port()};
  install({record});
  ASSERT_TRUE(CallAgent(record, {.path = "/info"}).ok());
  Agent pinned = configured(0);
  ASSERT_FALSE(pinned.TLSPin.empty());

  // The same record now reaches a server with another key.
  pinned.Port = second.port();
  client::Answer refused = CallAgent(pinned, {.path = "/info"});
  EXPECT_FALSE(refused.answered);
  EXPECT_NE(refused.error.find("pinned public key"), std::string::npos) << refused.error;
  EXPECT_EQ(configured(0).TLSPin, pinned.TLSPin) << "a refused call keeps the recorded pin";
}

TEST_F(AgentClient, NoPinWithoutAnAnswerOrForAChangedRecord) {
  TestAgent agent(dir_.path(), "a");
  Agent moved{.ID = "1", .FQDN = "127.0.0.1", .Port = agent.port()};
  // The configured agent was edited to another port while the call ran: nothing is recorded.
  install({Agent{.ID = "1", .FQDN = "127.0.0.1", .Port = "1"}});
  ASSERT_TRUE(CallAgent(moved, {.path = "/info"}).ok());
  EXPECT_EQ(configured(0).TLSPin, "");

  // A refused connection records nothing.
  install({moved});
  agent.server->Stop();
  client::Answer refused = CallAgent(moved, {.path = "/info"});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(configured(0).TLSPin, "");
}

TEST_F(AgentClient, ClearTokenTellsBase64FromDecryption) {
  auto sealed = SealAgentToken("agent-token");
  ASSERT_TRUE(sealed.ok()) << sealed.message();
  EXPECT_TRUE(sealed->starts_with("{CRYPT}"));
  auto clear = AgentClearToken(*sealed);
  ASSERT_TRUE(clear.ok()) << clear.message();
  EXPECT_EQ(*clear, "agent-token");
  EXPECT_EQ(AgentClearToken(sealed->substr(7)).value(), "agent-token") << "the marker is optional";

  auto notBase64 = AgentClearToken("{CRYPT}!!!");
  ASSERT_FALSE(notBase64.ok());
  EXPECT_EQ(notBase64.error().kind, ErrorKind::kInvalid);

  SetCryptKey(std::string(32, 'o'));
  auto otherKey = AgentClearToken(*sealed);
  ASSERT_FALSE(otherKey.ok());
  EXPECT_EQ(otherKey.error().kind, ErrorKind::kFailed);
  EXPECT_EQ(otherKey.message(), "cipher: message authentication failed");
}

}  // namespace
}  // namespace pv::server
