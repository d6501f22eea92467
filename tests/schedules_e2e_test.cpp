// End-to-end tests of repeated jobs with a real agent on loopback: a schedule made on the
// new-job form runs at once and again a minute later on the server's clock, each run an ordinary
// job; and the real server runs a due schedule at its timer's tick and shows, pauses and deletes it.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <thread>

#include "server/dispatch/agent_client.h"
#include "server/dispatch/schedule_runs.h"
#include "server/testing/server_test_kit.h"
#include "server/web/job_pages.h"
#include "tests/server_process.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Schedules, AOneMinuteScheduleRunsNowAndAgainAMinuteLater) {
  TempFolder agentDir;
  AgentProcess agent(agentDir.path());
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  TestServer server;
  server::ServerContext& ctx = *server.ctx;
  ctx.config.Install(server::Configuration{.Agents = std::vector<server::Agent>{
                         {.ID = "1", .Name = "lab", .FQDN = "127.0.0.1", .Port = std::to_string(agent.port()),
                          .AuthToken = server::SealAgentToken(ctx, agent.AuthToken()).value()}}},
                     "", server::ConfigFileState::kRead);
  // The server's clock is the test's.
  auto now = std::chrono::system_clock::now();
  ctx.now = [&now] { return now; };
  auto jobs = [&] {
    ctx.dispatcher.WaitIdle();
    return ctx.index.Select({.type = "connect"}, 0, 100).total;
  };

  http::ResponseRecorder w;
  http::Request form = FormRequest("POST", "/jobs/add",
                                   "testType=connect&Source=1&destchk=custom&DestinationCustom=127.0.0.1&port=" +
                                       std::to_string(agent.port()) + "&repeat=1");
  server::newJobUI(ctx, w, form);
  EXPECT_EQ(Flashes(w), std::vector<std::string>{"Successfully added job, repeated every 1 minutes"});
  EXPECT_EQ(jobs(), 1u) << "the form's own run";

  now += 30s;
  server::RunJobTick(ctx);
  EXPECT_EQ(jobs(), 1u) << "not due before its minute";
  now += 31s;
  server::RunJobTick(ctx);
  EXPECT_EQ(jobs(), 2u) << agent.Stderr();
  // Runs missed while the server was stopped are not made up: one run, then the rhythm again.
  now += 10min;
  server::RunJobTick(ctx);
  server::RunJobTick(ctx);
  EXPECT_EQ(jobs(), 3u);
  const server::Schedule s = ctx.schedules.Snapshot().at(0);
  EXPECT_GT(*server::ParseJobTime(s.NextRun), server::ToJobTime(now));
  EXPECT_LE(*server::ParseJobTime(s.NextRun), server::ToJobTime(now + 1min));
}

TEST(Schedules, TheServerRunsADueScheduleAtItsTickAndShowsPausesAndDeletesIt) {
  TempFolder agentDir;
  AgentProcess agent(agentDir.path());
  ASSERT_TRUE(agent.Start()) << agent.Stderr();

  TempFolder dir;
  const fs::path& f = dir.path();
  fs::copy(fs::path(__FILE__).parent_path().parent_path() / "pages", f / "pages", fs::copy_options::recursive);
  // The agent registered with its clear token; the server seals it at start.
  WriteFile(f / "config.json", "{\"Agents\": [{\"ID\": \"1\", \"Name\": \"lab\", \"FQDN\": \"127.0.0.1\", \"Port\": \"" +
                                   std::to_string(agent.port()) + "\", \"AuthToken\": \"" + agent.AuthToken() +
                                   "\", \"State\": \"pending\"}]}");
  // A schedule that fell due while the server was stopped.
  WriteFile(f / "schedules.json",
            R"({"LastID": 1, "Schedules": [{"ID": "1", "Type": "connect", "Source": "1", "DestinationAgent": "",
                "Destination": "127.0.0.1", "Port": ")" +
                std::to_string(agent.port()) +
                R"(", "Duration": "", "EveryMinutes": 1, "Paused": false, "PauseReason": "", "LastRun": "",
                "NextRun": "2026-01-01T00:00:00Z"}]})");
  // Two workers are enough for one agent.
  Server server(f, {"-workers", "2", "-port", std::to_string(FreePort())});
  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_EQ(server.Stderr().find("Ignoring -workers"), std::string::npos);

  const std::string cookie = LoginCookie(server);
  ASSERT_FALSE(cookie.empty()) << server.Stderr();
  auto get = [&](const std::string& path) { return Call({.url = server.url(path), .headers = {cookie}}); };

  // A repeat outside 1..1440 is refused and starts nothing.
  const std::string form = "testType=connect&Source=1&destchk=custom&DestinationCustom=127.0.0.1&port=" +
                           std::to_string(agent.port());
  HttpAnswer refused = Call({.method = "POST", .url = server.url("/jobs/add"), .body = form + "&repeat=1441",
                             .headers = {cookie, "Content-Type: application/x-www-form-urlencoded"}});
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(countOf(ReadFile(f / "schedules.json"), "\"ID\""), 1);

  // One tick of the job timer, asked for instead of waited for, runs the due schedule once.
  server.Signal(SIGUSR1);
  int jobs = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s; jobs < 1 && std::chrono::steady_clock::now() < end;) {
    jobs = countOf(get("/rest/v1/jobs?type=connect").body, "\"Type\":\"connect\"");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(jobs, 1) << server.Stderr() << agent.Stderr();
  EXPECT_EQ(ReadFile(f / "schedules.json").find("\"LastRun\": \"\""), std::string::npos);

  HttpAnswer page = get("/schedules");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-state=\"running\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("1 minute"), std::string::npos);
  EXPECT_NE(page.body.find("<span class=\"cell\" data-state=\"up\">"), std::string::npos) << page.body;

  // Pause, then delete: the page and the file follow.
  HttpAnswer paused = Call({.method = "POST", .url = server.url("/schedules/1/pause"), .headers = {cookie}});
  EXPECT_EQ(paused.status, 302);
  EXPECT_NE(ReadFile(f / "schedules.json").find("\"Paused\": true"), std::string::npos);
  EXPECT_NE(get("/schedules").body.find("data-state=\"paused\""), std::string::npos);
  Call({.method = "POST", .url = server.url("/schedules/1/delete"), .headers = {cookie}});
  EXPECT_EQ(ReadFile(f / "schedules.json").find("\"ID\": \"1\""), std::string::npos);
  EXPECT_NE(get("/schedules").body.find("No schedules yet"), std::string::npos);
  // SIGTERM stops the server in order.
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Stderr().find("Stopped"), std::string::npos);
}

}  // namespace
}  // namespace pv::test
