// End-to-end tests of alerts with a real Alertmanager (Debian's prometheus-alertmanager, on a
// free loopback port with its data in a temporary folder) and real agents: a stopped agent
// fires a "down" alert within two intervals and its restart resolves it, while a second,
// silent Alertmanager's deliveries are retried; one lost probe alone
// fires nothing; a degraded result fires a "degraded" alert; a speed test that never brings a
// result goes stale. The server runs in this process on the test's clock, its ticks asked for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/dispatch/agent_client.h"
#include "server/dispatch/alert_delivery.h"
#include "server/dispatch/schedule_runs.h"
#include "server/testing/server_test_kit.h"
#include "tests/server_process.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAlertmanagerBinary = "/usr/bin/prometheus-alertmanager";

// Alertmanager on 127.0.0.1 and a free port, without clustering, routing everything to a
// receiver that sends nothing.
class Alertmanager {
 public:
  bool Start() {
    port_ = FreePort();
    WriteFile(dir_.path() / "alertmanager.yml",
              "route:\n  receiver: nobody\n  group_wait: 0s\nreceivers:\n  - name: nobody\n");
    process_ = std::make_unique<AgentProcess>(
        dir_.path(),
        std::vector<std::string>{"--config.file=alertmanager.yml", "--storage.path=data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                 "--cluster.listen-address="},
        std::map<std::string, std::string>{}, kAlertmanagerBinary);
    if (!process_->Start(false)) return false;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (Call({.url = url() + "/-/ready", .limit = 1000ms}).status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The alerts Alertmanager holds as active now (resolved ones are left out).
  std::string Alerts() const {
    std::string body = Call({.url = url() + "/api/v2/alerts?active=true"}).body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return body;
  }
  std::string Stderr() const { return process_ ? process_->Stderr() : ""; }

 private:
  TempFolder dir_{"pv-alertmanager-"};
  int port_ = 0;
  std::unique_ptr<AgentProcess> process_;
};

// A TCP listener on 127.0.0.1 that can be closed and opened again on the same port.
class Listener {
 public:
  Listener() : port_(FreePort()) { Open(); }
  ~Listener() { Close(); }
  void Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int port_;
  int fd_ = -1;
};

// The in-process server on the test's clock, which starts five minutes behind the real one so
// that Alertmanager, on the real clock, sees resolved alerts as ended and firing ones as valid.
struct AlertedServer {
  TestServer server;
  server::ServerContext& ctx = *server.ctx;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now() - 5min;

  explicit AlertedServer(const Alertmanager& am) {
    ctx.now = [this] { return now; };
    EXPECT_TRUE(ctx.alertSettings
                    .Update([&](server::AlertSettings& s) {
                      s.PageURL = "https://pathvane.test:8443";
                      s.Alertmanagers.push_back({server::NextAlertTargetID(s), am.url(), false});
                      return true;
                    })
                    .ok());
    server::DeliverAlertsOnChange(ctx);
  }
  void agents(std::vector<server::Agent> list) {
    ctx.config.Install(server::Configuration{.Agents = std::move(list)}, "", server::ConfigFileState::kRead);
  }
  server::Agent agent(const std::string& id, int port, const std::string& token) {
    return {.ID = id, .Name = "lab" + id, .FQDN = "127.0.0.1", .Port = std::to_string(port),
            .AuthToken = server::SealAgentToken(ctx, token).value()};
  }
  // A schedule every minute, due now.
  void schedule(server::Schedule s) {
    s.EveryMinutes = 1;
    s.NextRun = server::FormatJobTime(now);
    ASSERT_TRUE(ctx.schedules.Add(std::move(s)).ok());
  }
  // One tick of the job timer 30 s of the server's clock after the last, and its calls waited for.
  void tick() {
    now += 30s;
    server::RunJobTick(ctx);
    ctx.dispatcher.WaitIdle();
  }
};

bool firing(const std::string& alerts, const std::string& state, const std::string& schedule = "1") {
  return alerts.find("\"state\":\"" + state + "\"") != std::string::npos &&
         alerts.find("\"schedule\":\"" + schedule + "\"") != std::string::npos;
}

TEST(Alerts, AStoppedAgentFiresDownWithinTwoIntervalsAndItsRestartResolvesIt) {
  Alertmanager am;
  ASSERT_TRUE(am.Start()) << am.Stderr();
  TempFolder agentDir;
  const int agentPort = FreePort();
  AgentProcess agent(agentDir.path(), {"-port", std::to_string(agentPort)});
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  AlertedServer s(am);
  // A second Alertmanager that is not running: the first still gets every alert, this one's are retried.
  const std::string silent = "http://127.0.0.1:" + std::to_string(FreePort());
  ASSERT_TRUE(s.ctx.alertSettings
                  .Update([&](server::AlertSettings& a) {
                    a.Alertmanagers.push_back({server::NextAlertTargetID(a), silent, false});
                    return true;
                  })
                  .ok());
  s.agents({s.agent("1", agentPort, agent.AuthToken())});
  s.schedule({.Type = "connect", .Source = "1", .Destination = "127.0.0.1", .Port = std::to_string(agentPort)});

  s.tick();  // the first run: up
  ASSERT_EQ(s.ctx.index.Select({.type = "connect"}, 0, 10).total, 1u);
  agent.Stop();
  // Two intervals: two failed runs in a row, and the alert is posted as the second is stored.
  for (int i = 0; i < 4; ++i) s.tick();
  std::string alerts = am.Alerts();
  EXPECT_TRUE(firing(alerts, "down")) << alerts << s.ctx.alerts.DeliveryLog().size();
  for (const char* part : {R"("alertname":"PathvanePathDown")", R"("type":"connect")", R"("source":"1")",
                           R"("destination":"127.0.0.1")", R"("service":"pathvane")",
                           R"("generatorURL":"https://pathvane.test:8443/history?type=connect)"})
    EXPECT_NE(alerts.find(part), std::string::npos) << part << "\n" << alerts;
  EXPECT_NE(alerts.find("\"reason\":\"connection refused\""), std::string::npos) << alerts;

  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  for (int i = 0; i < 4; ++i) s.tick();
  alerts = am.Alerts();
  EXPECT_FALSE(firing(alerts, "down")) << alerts;
  EXPECT_TRUE(s.ctx.alerts.Firing().empty());
  const server::DeliveryCounts counts = s.ctx.alerts.Counts();
  EXPECT_GE(counts.sent[0], 2u);
  EXPECT_GE(counts.retried[0], 2u) << "the silent Alertmanager's deliveries wait for their next try";
  EXPECT_EQ(counts.dropped[0], 0u);
  bool retriedSilent = false;
  for (const server::DeliveryLogEntry& e : s.ctx.alerts.DeliveryLog())
    retriedSilent = retriedSilent || (e.target == "2" && e.outcome == "retry");
  EXPECT_TRUE(retriedSilent);
}

TEST(Alerts, OneLostProbeAloneFiresNothing) {
  Alertmanager am;
  ASSERT_TRUE(am.Start()) << am.Stderr();
  TempFolder agentDir;
  AgentProcess agent(agentDir.path());
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  Listener target;
  AlertedServer s(am);
  s.agents({s.agent("1", agent.port(), agent.AuthToken())});
  s.schedule({.Type = "connect", .Source = "1", .Destination = "127.0.0.1", .Port = std::to_string(target.port())});

  s.tick();
  target.Close();  // the next run is refused
  s.tick();
  s.tick();
  target.Open();
  for (int i = 0; i < 4; ++i) s.tick();
  const server::JobSelection jobs = s.ctx.index.Select({.type = "connect"}, 0, 10);
  ASSERT_EQ(jobs.total, 4u);
  int failed = 0;
  for (const server::IndexedJob& j : jobs.jobs) failed += j.outcome == server::JobOutcome::kFailed;
  EXPECT_EQ(failed, 1) << "exactly one run failed";
  EXPECT_EQ(am.Alerts(), "[]");
  EXPECT_TRUE(s.ctx.alerts.Changes().empty());
  EXPECT_EQ(s.ctx.alerts.Counts().sent[0], 0u);
}

TEST(Alerts, ADegradedResultFiresDegradedWithWhatCrossedTheThreshold) {
  Alertmanager am;
  ASSERT_TRUE(am.Start()) << am.Stderr();
  AlertedServer s(am);
  s.agents({s.agent("1", FreePort(), "token")});
  s.schedule({.Type = "ping", .Source = "1", .Destination = "127.0.0.1"});
  s.now += 3min;  // so that the alert, valid for four minutes of the server's clock, holds on the real one
  // Results of the schedule's runs stored as the dispatch stores them, past its loss threshold.
  for (int i = 0; i < 2; ++i) {
    const server::JobInfo job{.ID = "", .Type = "ping", .State = "completed", .Source = "1 (lab1)",
                              .Destination = "127.0.0.1", .Port = "N/A", .Duration = "N/A", .RTT = "0.05 ms",
                              .Speed = "N/A", .Size = "N/A", .Status = "success",
                              .Updated = server::FormatJobTime(s.now + std::chrono::seconds(i)),
                              .Schedule = "1", .Degraded = "loss 20 % above 5 %"};
    ASSERT_TRUE(s.ctx.store.Write("1/degraded" + std::to_string(i), server::EncodeJobInfo(job)).ok());
  }
  s.ctx.dispatcher.WaitIdle();
  const std::string alerts = am.Alerts();
  EXPECT_TRUE(firing(alerts, "degraded")) << alerts;
  EXPECT_NE(alerts.find("\"reason\":\"loss 20 % above 5 %\""), std::string::npos) << alerts;
  EXPECT_NE(alerts.find("\"figures\":\"RTT 0.05 ms\""), std::string::npos) << alerts;
}

TEST(Alerts, RealRunsPastTheirThresholdFireDegraded) {
  Alertmanager am;
  ASSERT_TRUE(am.Start()) << am.Stderr();
  TempFolder agentDir;
  const int agentPort = FreePort();
  AgentProcess agent(agentDir.path(), {"-port", std::to_string(agentPort)});
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  AlertedServer s(am);
  s.agents({s.agent("1", agentPort, agent.AuthToken())});
  s.now += 3min;  // so that the alert, valid for four minutes of the server's clock, holds on the real one
  // A highest connect time of one microsecond: every connect, even over loopback, is past it.
  s.schedule({.Type = "connect", .Source = "1", .Destination = "127.0.0.1", .Port = std::to_string(agentPort),
              .MaxRTT = "0.001"});
  for (int i = 0; i < 4; ++i) s.tick();
  const server::JobSelection jobs = s.ctx.index.Select({.type = "connect"}, 0, 10);
  ASSERT_GE(jobs.total, 2u);
  for (const server::IndexedJob& j : jobs.jobs) {
    EXPECT_EQ(j.outcome, server::JobOutcome::kSuccess) << j.key;
    EXPECT_FALSE(j.degraded.empty()) << j.key;
  }
  const std::string alerts = am.Alerts();
  EXPECT_TRUE(firing(alerts, "degraded")) << alerts;
  EXPECT_NE(alerts.find(R"("alertname":"PathvanePathDegraded")"), std::string::npos) << alerts;
  EXPECT_NE(alerts.find("above 0.001 ms"), std::string::npos) << alerts;
}

TEST(Alerts, ASpeedTestThatNeverBringsAResultGoesStale) {
  Alertmanager am;
  ASSERT_TRUE(am.Start()) << am.Stderr();
  AlertedServer s(am);
  // A fetching agent that takes every test and never finishes one.
  const std::string reference = "0b6f3c1e-9f4e-4d3a-8c2b-5a7d9e1f2c3b";
  auto standIn = StartLoopbackHttps(s.server.folder.path(), "fetching", [&](http::ResponseWriter& w, http::Request& r) {
    (void)r.readBody(1 << 16);
    w.write(R"({"state":"pending","uuid":")" + reference + "\"}");
  });
  ASSERT_TRUE(standIn.ok()) << standIn.message();
  s.agents({s.agent("1", (*standIn)->port(), "token-1"), s.agent("2", (*standIn)->port(), "token-2")});
  s.schedule({.Type = "speed", .Source = "1", .DestinationAgent = "2", .Duration = "1"});
  // Watched from the first tick on: two intervals later, and nothing came.
  for (int i = 0; i < 5; ++i) s.tick();
  EXPECT_EQ(am.Alerts(), "[]") << "two intervals have not passed";
  s.tick();
  const std::string alerts = am.Alerts();
  EXPECT_TRUE(firing(alerts, "stale")) << alerts;
  EXPECT_NE(alerts.find("\"destination\":\"2\""), std::string::npos) << alerts;
  EXPECT_NE(alerts.find("\"reason\":\"no result for 2 min 30 s\""), std::string::npos) << alerts;
}

}  // namespace
}  // namespace pv::test
