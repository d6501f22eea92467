// End-to-end test of repeated jobs: the real server and a real agent on loopback; a schedule
// made on the new-job form runs at once and again a minute later, each run an ordinary job.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "server/sessions.h"
#include "tests/agent_process.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSessionKeyHex = kTestSessionKeyHex;
const std::string& kSessionKey = kTestSessionKey;

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Schedules, AOneMinuteScheduleRunsNowAndAgainAMinuteLater) {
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
  AgentProcess server(f, {}, {{"PATHVANE_SESSION_KEY", kSessionKeyHex}, {"PATHVANE_ADMIN_PASSWORD", "admin-pass-e2e-1"}},
                      PATHVANE_SERVER_BINARY);
  ASSERT_TRUE(server.Start()) << server.Stderr();

  server::Session s;
  s.values["authenticated"] = true;
  s.values["username"] = std::string("admin");
  s.values["role"] = std::int64_t{0};
  const std::string cookie = "Cookie: session=" + server::EncodeSessionCookie(s, kSessionKey, std::time(nullptr)).value();
  auto get = [&](const std::string& path) { return Call({.url = server.url(path), .headers = {cookie}}); };

  // A repeat outside 1..1440 is refused and starts nothing.
  const std::string form = "testType=connect&Source=1&destchk=custom&DestinationCustom=127.0.0.1&port=" +
                           std::to_string(agent.port());
  HttpAnswer refused = Call({.method = "POST", .url = server.url("/jobs/add"), .body = form + "&repeat=1441",
                             .headers = {cookie, "Content-Type: application/x-www-form-urlencoded"}});
  EXPECT_EQ(refused.status, 302);
  EXPECT_FALSE(fs::exists(f / "schedules.json"));

  HttpAnswer made = Call({.method = "POST", .url = server.url("/jobs/add"), .body = form + "&repeat=1",
                          .headers = {cookie, "Content-Type: application/x-www-form-urlencoded"}});
  ASSERT_EQ(made.status, 302) << made.body;
  const std::string file = ReadFile(f / "schedules.json");
  EXPECT_NE(file.find("\"EveryMinutes\": 1"), std::string::npos) << file;

  // The form's own run, then the timer's a minute later (its ticks come every 15 s).
  const auto start = std::chrono::steady_clock::now();
  int jobs = 0;
  while (std::chrono::steady_clock::now() - start < 110s) {
    jobs = countOf(get("/rest/v1/jobs?type=connect").body, "\"Type\":\"connect\"");
    if (jobs >= 2) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(jobs, 2) << server.Stderr() << agent.Stderr() << agent.Stdout();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 40s) << "the second run came before its minute";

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
}

}  // namespace
}  // namespace pv::test
