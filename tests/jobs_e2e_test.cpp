// End-to-end tests of jobs: the real server with two real agents on loopback, tests started from
// the form and the REST API, each followed to its final job file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/base/base64.h"
#include "common/base/text.h"
#include "server/jobs/job_record.h"
#include "tests/agent_process.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "admin-pass-jobs-1";

std::string basicAuth() { return "Authorization: Basic " + Base64Encode(std::string("admin:") + kAdminPassword); }

struct StoredJob {
  std::string key;
  server::JobInfo job;
};

// Every job file below `jobs` that reads as a job.
std::vector<StoredJob> readJobs(const fs::path& jobs) {
  std::vector<StoredJob> out;
  if (!fs::exists(jobs)) return out;
  for (const auto& e : fs::recursive_directory_iterator(jobs)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    StoredJob s;
    s.key = fs::relative(e.path(), jobs).replace_extension().string();
    if (server::DecodeJobInfo(ReadFile(e.path()), s.job).ok) out.push_back(s);
  }
  return out;
}

// Waits until a job matching `match` exists; empty when none did within `limit`. `tick`, when
// given, runs about once a second while waiting (a tick of the server's job timer).
std::optional<StoredJob> waitForJob(const fs::path& jobs, const std::function<bool(const StoredJob&)>& match,
                                    std::chrono::seconds limit, const std::function<void()>& tick = {}) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
    for (const StoredJob& s : readJobs(jobs))
      if (match(s)) return s;
    if (tick && round % 5 == 0) tick();
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

// A TCP listener that never answers: a call to it lasts until its time limit.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Whether a connection has come in within `limit`.
  bool connected(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // Accepts and closes every connection waiting, so that the next one `connected` sees is new.
  void drain() const {
    while (connected(0ms)) ::close(::accept(fd, nullptr, nullptr));
  }
  ~SilentListener() { ::close(fd); }
};

class JobsSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempFolder;
    fs::create_directories(dir_->path() / "a");
    fs::create_directories(dir_->path() / "b");
    fs::create_directories(dir_->path() / "s");
    a_ = new AgentProcess(dir_->path() / "a");
    b_ = new AgentProcess(dir_->path() / "b", {"-port", std::to_string(FreePort())});
    ASSERT_TRUE(a_->Start()) << a_->Stderr();
    ASSERT_TRUE(b_->Start()) << b_->Stderr();
    silent_ = new SilentListener;

    const fs::path s = dir_->path() / "s";
    fs::copy(PATHVANE_PAGES_DIR, s / "pages");
    auto agent = [](const char* id, const char* name, int port, const std::string& token) {
      return std::string("{\"ID\":\"") + id + "\",\"Name\":\"" + name + "\",\"FQDN\":\"127.0.0.1\",\"Port\":\"" +
             std::to_string(port) + "\",\"AuthToken\":\"" + token + "\"}";
    };
    WriteFile(s / "config.json", "{\"Agents\":[" + agent("1", "alpha", a_->port(), a_->AuthToken()) + "," +
                                     agent("2", "beta", b_->port(), b_->AuthToken()) + "," +
                                     agent("3", "silent", silent_->port, "x") + "]}");
    // A job file that does not parse, listed before every job of agent 2.
    fs::create_directories(s / "jobs/2");
    WriteFile(s / "jobs/2/00000000-0000-4000-8000-000000000000.json", "{not json");
    // Two pending jobs of the silent agent, polled one after the other by one task.
    fs::create_directories(s / "jobs/3");
    for (const char* ref : {kSilentFirst, kSilentSecond}) {
      WriteFile(s / "jobs/3" / (std::string(ref) + ".json"),
                R"j({"ID":"3/x","Type":"speed","State":"pending","Source":"1 (alpha)","Destination":"3 (silent)",)j"
                R"j("Port":"","Duration":"7","RTT":"","Speed":"","Size":"","Status":"","Updated":"0001-01-01T00:00:00Z","Reason":"","Schedule":"","Degraded":""})j");
    }
    server_ = new AgentProcess(s, {}, {{"PATHVANE_ADMIN_PASSWORD", kAdminPassword}}, PATHVANE_SERVER_BINARY);
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete silent_;
    delete b_;
    delete a_;
    delete dir_;
  }
  static fs::path jobs() { return dir_->path() / "s/jobs"; }
  // The server's job timer ticks at once instead of in up to 15 s.
  static void tick() { server_->Signal(SIGUSR1); }
  static constexpr const char* kSilentFirst = "11111111-2222-4333-8444-555555555555";
  static constexpr const char* kSilentSecond = "22222222-2222-4333-8444-555555555555";
  static HttpAnswer postForm(const std::string& body) {
    return Call({.method = "POST",
                 .url = server_->url("/jobs/add"),
                 .body = body,
                 .headers = {basicAuth(), "Content-Type: application/x-www-form-urlencoded"}});
  }
  static HttpAnswer postJSON(const std::string& path, const std::string& body) {
    return Call({.method = "POST",
                 .url = server_->url(path),
                 .body = body,
                 .headers = {basicAuth(), "Content-Type: application/json"}});
  }
  // The "session=..." of a login, carrying over the cookie `prior` (with its flash messages).
  static std::string loginCookie(const std::string& prior = "") {
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
    if (!prior.empty()) headers.push_back("Cookie: " + prior);
    HttpAnswer login = Call({.method = "POST",
                             .url = server_->url("/login"),
                             .body = std::string("username=admin&password=") + kAdminPassword,
                             .headers = headers});
    return login.headers["set-cookie"].substr(0, login.headers["set-cookie"].find(';'));
  }
  // The page a logged-in browser sees at `path` after an answer that queued flash messages.
  static std::string pageAfter(const HttpAnswer& answer, const std::string& path) {
    const std::string set = answer.headers.count("set-cookie") ? answer.headers.at("set-cookie") : "";
    return Call({.url = server_->url(path), .headers = {"Cookie: " + loginCookie(set.substr(0, set.find(';')))}}).body;
  }
  static HttpAnswer get(const std::string& path) {
    return Call({.url = server_->url(path), .headers = {basicAuth()}});
  }
  static std::optional<StoredJob> waitFor(const std::string& type, const std::string& destination,
                                          const std::string& state, std::chrono::seconds limit = 20s) {
    return waitForJob(
        jobs(), [&](const StoredJob& s) { return s.job.Type == type && s.job.Destination == destination && s.job.State == state; },
        limit);
  }

  static TempFolder* dir_;
  static AgentProcess* a_;
  static AgentProcess* b_;
  static SilentListener* silent_;
  static AgentProcess* server_;
};
TempFolder* JobsSystem::dir_ = nullptr;
AgentProcess* JobsSystem::a_ = nullptr;
AgentProcess* JobsSystem::b_ = nullptr;
SilentListener* JobsSystem::silent_ = nullptr;
AgentProcess* JobsSystem::server_ = nullptr;

TEST_F(JobsSystem, PingAndConnectFromTheFormReachTheirFinalRows) {
  HttpAnswer ping = postForm("testType=ping&Source=1&destchk=agent&DestinationAgent=2");
  EXPECT_EQ(ping.status, 302);
  EXPECT_EQ(ping.headers["location"], "/jobs/add");
  auto pinged = waitFor("ping", "127.0.0.1", "completed");
  ASSERT_TRUE(pinged) << server_->Stderr() << "\nagent:\n" << a_->Stderr();
  EXPECT_EQ(pinged->key.substr(0, 2), "1/");
  EXPECT_EQ(pinged->job.Source, "1 (alpha)");
  EXPECT_EQ(pinged->job.Status, "success");
  EXPECT_TRUE(pinged->job.RTT.ends_with(" ms")) << pinged->job.RTT;

  const std::string closed = std::to_string(FreePort());
  postForm("testType=connect&Source=2&destchk=custom&DestinationCustom=localhost-open&port=" +
           std::to_string(a_->port()));
  postForm("testType=connect&Source=2&destchk=custom&DestinationCustom=127.0.0.1&port=%2B" + closed);
  auto closedJob = waitFor("connect", "127.0.0.1", "completed");
  ASSERT_TRUE(closedJob) << server_->Stderr();
  EXPECT_EQ(closedJob->job.Status, "failed");
  EXPECT_EQ(closedJob->job.RTT, "N/A");
  EXPECT_EQ(closedJob->job.Port, "N/A");
  // "localhost-open" does not resolve: the agent answers "down" as well; the open port is
  // tested by its address through an agent destination.
  postForm("testType=connect&Source=2&destchk=agent&DestinationAgent=1&port=" + std::to_string(a_->port()));
  auto open = waitForJob(
      jobs(), [](const StoredJob& s) { return s.job.Type == "connect" && s.job.Status == "success"; }, 20s);
  ASSERT_TRUE(open) << server_->Stderr();
  EXPECT_EQ(open->job.Destination, "127.0.0.1");
  EXPECT_TRUE(open->job.RTT.ends_with(" ms"));
}

// A series from the form reaches the agent and its summary the job; a scheduled run past its
// threshold is degraded; a connect series counts its failures by reason.
TEST_F(JobsSystem, ProbeSeriesFromTheFormKeepTheirSummary) {
  postForm("testType=ping&Source=1&destchk=agent&DestinationAgent=2&count=3&interval=0.2&repeat=60&maxRtt=0.000001");
  auto pinged = waitForJob(
      jobs(), [](const StoredJob& s) { return s.job.Type == "ping" && s.job.Count == "3"; }, 20s);
  ASSERT_TRUE(pinged) << server_->Stderr() << "\nagent:\n" << a_->Stderr();
  const server::JobInfo& p = pinged->job;
  EXPECT_EQ(p.Status, "success") << p.Reason;
  EXPECT_EQ(p.Count + " " + p.Interval + " " + p.Sent + " " + p.Received + " " + p.Loss, "3 0.2 3 3 0.000");
  EXPECT_FALSE(p.Min.empty() || p.Avg.empty() || p.Max.empty() || p.Mdev.empty());
  EXPECT_EQ(std::count(p.RTTs.begin(), p.RTTs.end(), ' '), 2) << p.RTTs;
  EXPECT_EQ(p.Resolution, "1 µs");
  EXPECT_TRUE(p.Clock == "kernel timestamp" || p.Clock == "user-space clock") << p.Clock;
  EXPECT_FALSE(p.Schedule.empty());
  EXPECT_TRUE(p.Degraded.starts_with("RTT ") && p.Degraded.ends_with(" ms above 0.000001 ms")) << p.Degraded;

  const std::string closed = std::to_string(FreePort());
  postForm("testType=connect&Source=2&destchk=custom&DestinationCustom=127.0.0.1&port=" + closed +
           "&count=2&interval=0.2");
  auto refused = waitForJob(
      jobs(), [](const StoredJob& s) { return s.job.Type == "connect" && s.job.Count == "2"; }, 20s);
  ASSERT_TRUE(refused) << server_->Stderr();
  EXPECT_EQ(refused->job.Status, "failed");
  EXPECT_EQ(refused->job.Failures, "2 refused");
  EXPECT_EQ(refused->job.Loss, "100.000");
  EXPECT_EQ(refused->job.Degraded, "");
  postForm("testType=connect&Source=2&destchk=agent&DestinationAgent=1&port=" + std::to_string(a_->port()));
  auto open = waitForJob(
      jobs(), [](const StoredJob& s) { return s.job.Type == "connect" && s.job.Status == "success"; }, 20s);
  ASSERT_TRUE(open) << server_->Stderr();
  EXPECT_EQ(open->job.Count, "");
  EXPECT_TRUE(ParseDecimalInt(open->job.ConnectUs).has_value()) << open->job.ConnectUs;
  EXPECT_EQ(open->job.Clock, "user-space monotonic clock");
}

TEST_F(JobsSystem, FormRefusalsQueueTheirMessages) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"testType=connect&Source=1&destchk=custom&DestinationCustom=h&port=80x", "Invalid port"},
      {"testType=ping&Source=9&destchk=custom&DestinationCustom=h", "Invalid Source or Destination"},
      {"testType=speed&Source=1&destchk=custom&DestinationAgent=2&duration=1", "Invalid Source or Destination"},
      {"testType=ping&Source=1&destchk=custom&DestinationCustom=h&count=0",
       "Invalid count 0: a whole number from 1 to 1000 is allowed"},
      {"testType=connect&Source=1&destchk=custom&DestinationCustom=h&port=80&count=1000&interval=1",
       "Invalid series: count times interval is 1000 seconds, at most 300 are allowed"},
      {"testType=ping&Source=1&destchk=custom&DestinationCustom=h&maxLoss=5",
       "thresholds apply to repeated tests: set Repeat every"},
      {"testType=ping&Source=1&destchk=custom&DestinationCustom=h&repeat=5&maxLoss=100",
       "Invalid maximum loss 100: a percentage from 0 to below 100 is allowed"},
  };
  const std::string errorBox = "<p class=\"message error\" role=\"alert\">Failed: ";
  for (const Case& c : cases) {
    HttpAnswer posted = postForm(c.body);
    ASSERT_EQ(posted.status, 302) << c.body;
    std::string cookie = posted.headers["set-cookie"].substr(0, posted.headers["set-cookie"].find(';'));
    // The form page of a logged-in session shows the queued message.
    std::string loggedIn = loginCookie(cookie);
    HttpAnswer page = Call({.url = server_->url("/jobs/add"), .headers = {"Cookie: " + loggedIn}});
    // A refusal is an error, and the form comes back as it was entered.
    EXPECT_NE(page.body.find(errorBox + c.message), std::string::npos) << c.body << "\n" << page.body;
    EXPECT_NE(page.body.find("data-source=\"" + std::string(c.body.find("Source=9") != std::string::npos ? "9" : "1")),
              std::string::npos) << page.body;
  }
  HttpAnswer port = postForm("testType=connect&Source=1&destchk=custom&DestinationCustom=h&port=80x");
  std::string kept = loginCookie(port.headers["set-cookie"].substr(0, port.headers["set-cookie"].find(';')));
  HttpAnswer shown = Call({.url = server_->url("/jobs/add"), .headers = {"Cookie: " + kept}});
  EXPECT_NE(shown.body.find("data-test-type=\"connect\""), std::string::npos) << shown.body;
  EXPECT_NE(shown.body.find("data-port=\"80x\""), std::string::npos);
  // Shown once: the next display is a fresh form.
  std::string after = shown.headers["set-cookie"].substr(0, shown.headers["set-cookie"].find(';'));
  HttpAnswer again = Call({.url = server_->url("/jobs/add"), .headers = {"Cookie: " + after}});
  EXPECT_EQ(again.body.find("data-port=\"80x\""), std::string::npos);
  HttpAnswer trace = postForm("testType=trace");
  EXPECT_EQ(trace.status, 200);
  EXPECT_EQ(trace.body, "");
}

TEST_F(JobsSystem, SpeedFromTheFormAndTheRestApiCompletesDespiteABadFile) {
  HttpAnswer form = postForm("testType=speed&Source=1&destchk=agent&DestinationAgent=2&duration=1");
  EXPECT_EQ(form.status, 302);
  HttpAnswer rest = postJSON("/rest/v1/speed/2", R"({"SourceAgentID":"1","duration":"2"})");
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(JsonString(rest.body, "state"), "pending");
  EXPECT_EQ(JsonString(rest.body, "duration"), "2");
  EXPECT_NE(rest.body.find("\"Data\":null"), std::string::npos) << rest.body;
  // The request's reference reads it back.
  const std::string reference = JsonString(rest.body, "uuid");
  ASSERT_EQ(reference.size(), 36u) << rest.body;
  HttpAnswer back = get("/rest/v1/speed/" + reference);
  EXPECT_EQ(JsonString(back.body, "uuid"), reference) << back.body;
  EXPECT_EQ(JsonString(back.body, "duration"), "2");
  EXPECT_EQ(rest.body.find(a_->AuthToken()), std::string::npos) << "tokens travel only in their sealed form";

  HttpAnswer unknown = postJSON("/rest/v1/speed/7", R"({"SourceAgentID":"1","duration":"1"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");

  auto isSpeed = [](const std::string& duration, const std::string& state) {
    return [=](const StoredJob& s) {
      return s.job.Type == "speed" && s.job.Duration == duration && s.job.State == state;
    };
  };
  // A one-second test may already be complete when a loaded machine first looks: its pending
  // form is then not seen, but where it is stored and what it names are.
  auto stored = waitForJob(jobs(), [&](const StoredJob& s) {
    return isSpeed("1", "pending")(s) || isSpeed("1", "complete")(s);
  }, 20s);
  ASSERT_TRUE(stored) << server_->Stderr();
  EXPECT_EQ(stored->key.substr(0, 2), "2/");
  EXPECT_EQ(stored->job.Source, "1 (alpha)");
  EXPECT_EQ(stored->job.Destination, "2 (beta)");
  if (stored->job.State == "pending") {
    EXPECT_EQ(stored->job.Updated, server::kZeroJobTime);
  }
  // The bad file before the job is skipped.
  auto done = waitForJob(jobs(), isSpeed("1", "complete"), 60s, tick);
  ASSERT_TRUE(done) << server_->Stderr();
  EXPECT_EQ(done->job.Status, "success") << server_->Stderr() << "\nfetching agent:\n" << b_->Stderr();
  EXPECT_TRUE(done->job.RTT.ends_with(" ms"));
  EXPECT_TRUE(done->job.Speed.ends_with("bps")) << done->job.Speed;
  EXPECT_NE(done->job.Size, "");
  EXPECT_NE(server_->Stderr().find("json is invalid"), std::string::npos);
  auto fromRest = waitForJob(jobs(), isSpeed("2", "complete"), 40s, tick);
  ASSERT_TRUE(fromRest) << server_->Stderr();
  EXPECT_EQ(fromRest->job.Status, "success");
}

TEST_F(JobsSystem, RestPingFromTheServerItself) {
  HttpAnswer up = postJSON("/rest/v1/ping/anything", R"({"hostname":"127.0.0.1","comment":"c"})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.headers["content-type"], "application/json; charset=UTF-8");
  EXPECT_EQ(JsonString(up.body, "status"), "success");
  EXPECT_NE(up.body.find("\"Inputs\":{\"Body\":{\"hostname\":\"127.0.0.1\",\"comment\":\"c\"}}"), std::string::npos);
  // A reply is "up" with a duration text; a server without ICMP rights answers "down".
  EXPECT_TRUE(up.body.find("\"status\":\"up\",\"unit\":\"ms\"") != std::string::npos ||
              up.body.find("\"status\":\"down\"") != std::string::npos)
      << up.body;
  // With a count the server sends the series itself and says so in the agent's members.
  HttpAnswer series = postJSON("/rest/v1/ping/x", R"({"hostname":"127.0.0.1","count":3,"interval":0.2})");
  ASSERT_EQ(series.status, 200) << series.body;
  EXPECT_NE(series.body.find(R"("count":3,"interval":0.2,"sent":3,)"), std::string::npos) << series.body;
  EXPECT_NE(series.body.find(R"(,"resolution_us":)"), std::string::npos) << series.body;
  if (up.body.find("\"status\":\"up\"") != std::string::npos) {
    EXPECT_NE(series.body.find(R"("received":3,"loss":0.000,)"), std::string::npos) << series.body;
  }
  HttpAnswer badCount = postJSON("/rest/v1/ping/x", R"({"hostname":"127.0.0.1","count":0})");
  EXPECT_EQ(badCount.status, 400);
  EXPECT_EQ(badCount.body, "Invalid count 0: a whole number from 1 to 1000 is allowed\n");
  HttpAnswer unknownField = postJSON("/rest/v1/ping/x", R"({"port":"1"})");
  EXPECT_EQ(unknownField.status, 400);
  EXPECT_EQ(unknownField.body, "Request body contains unknown field \"port\"\n");
  HttpAnswer anonymous =
      Call({.method = "POST", .url = server_->url("/rest/v1/ping/x"), .body = "{}", .headers = {"Content-Type: application/json"}});
  EXPECT_EQ(anonymous.status, 302);
  HttpAnswer anonymousData = Call({.url = server_->url("/rest/v1/testdata?seconds=0")});
  EXPECT_EQ(anonymousData.status, 302);
  EXPECT_EQ(anonymousData.headers["location"], "/login");
  EXPECT_EQ(anonymousData.body.size(), 0u);
  HttpAnswer data = get("/rest/v1/testdata?seconds=0");
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.body.size(), 1024u);
}

// A ping series started on an agent through the REST API: the answer names its job, whose
// file holds the series the agent sent.
TEST_F(JobsSystem, APingSeriesStartedThroughTheRestApiIsAnsweredWithItsJob) {
  HttpAnswer started = postJSON(
      "/rest/v1/jobs", R"({"type":"ping","SourceAgentID":"1","DestinationAgentID":"2","count":3,"interval":0.2})");
  ASSERT_EQ(started.status, 200) << started.body << server_->Stderr();
  const std::string id = JsonString(started.body, "JobID");
  ASSERT_TRUE(id.starts_with("1_")) << started.body;
  EXPECT_EQ(JsonString(started.body, "State"), "completed") << started.body;
  EXPECT_EQ(JsonString(started.body, "Status"), "success") << started.body;
  EXPECT_EQ(JsonString(started.body, "Reason"), "");
  auto job = waitForJob(jobs(), [&](const StoredJob& s) { return s.key == "1/" + id.substr(2); }, 5s);
  ASSERT_TRUE(job) << id;
  EXPECT_EQ(job->job.Destination, "127.0.0.1");
  EXPECT_EQ(job->job.Count + " " + job->job.Interval + " " + job->job.Sent + " " + job->job.Received, "3 0.2 3 3");
  EXPECT_EQ(std::count(job->job.RTTs.begin(), job->job.RTTs.end(), ' '), 2) << job->job.RTTs;
  HttpAnswer refused = postJSON("/rest/v1/jobs", R"({"type":"ping","SourceAgentID":"1","hostname":"h","count":0})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Invalid count 0: a whole number from 1 to 1000 is allowed\n");
}

// Series longer than the 15-second write limit are still answered, from the server's own ping
// and from a job started through the REST API (both at once, so the test takes one series).
TEST_F(JobsSystem, SeriesLongerThanTheWriteLimitAreAnswered) {
  const auto t0 = std::chrono::steady_clock::now();
  HttpAnswer job;
  std::thread viaAgent([&] {
    job = postJSON("/rest/v1/jobs",
                   R"({"type":"ping","SourceAgentID":"1","hostname":"127.0.0.1","count":78,"interval":0.2})");
  });
  HttpAnswer own = postJSON("/rest/v1/ping/x", R"({"hostname":"127.0.0.1","count":78,"interval":0.2})");
  viaAgent.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 15s);
  ASSERT_EQ(own.status, 200) << own.error;
  EXPECT_NE(own.body.find(R"("count":78,"interval":0.2,"sent":78,)"), std::string::npos) << own.body;
  ASSERT_EQ(job.status, 200) << job.error;
  EXPECT_EQ(JsonString(job.body, "State"), "completed") << job.body;
  EXPECT_EQ(JsonString(job.body, "Status"), "success") << job.body;
}

// Longer than the agents' 15-second write limit and within the 30 s the form and the API allow;
// the sending agent admits the fetching agent's ticket, never having handed out its token.
TEST_F(JobsSystem, SpeedTestOfTwentyFiveSecondsSucceeds) {
  HttpAnswer started = postJSON("/rest/v1/speed/2", R"({"SourceAgentID":"1","duration":"25"})");
  ASSERT_EQ(started.status, 200) << started.body;
  auto done = waitForJob(
      jobs(), [](const StoredJob& s) { return s.job.Duration == "25" && s.job.State == "complete"; }, 120s, tick);
  ASSERT_TRUE(done) << server_->Stderr();
  EXPECT_EQ(done->job.Status, "success") << "fetching agent:\n" << b_->Stderr() << "\nsending agent:\n" << a_->Stderr();
  EXPECT_TRUE(done->job.Speed.ends_with("bps")) << done->job.Speed;
  EXPECT_NE(a_->Stdout().find("Testing for 25 seconds with Test Data\n"), std::string::npos);
  EXPECT_EQ(a_->Stderr().find("Test data ticket refused"), std::string::npos) << a_->Stderr();
}

TEST_F(JobsSystem, FetchingAgentRestartedWhilePendingEndsTheJobAsFailed) {
  postJSON("/rest/v1/speed/2", R"({"SourceAgentID":"1","duration":"8"})");
  auto pending = waitForJob(jobs(), [](const StoredJob& s) { return s.job.Duration == "8"; }, 20s);
  ASSERT_TRUE(pending) << server_->Stderr();
  b_->Stop();
  ASSERT_TRUE(b_->Start()) << b_->Stderr();
  auto ended = waitForJob(
      jobs(), [&](const StoredJob& s) { return s.key == pending->key && s.job.State != "pending"; }, 40s, tick);
  ASSERT_TRUE(ended) << server_->Stderr();
  EXPECT_EQ(ended->job.State, "complete");
  EXPECT_EQ(ended->job.Status, "failed");
}

TEST_F(JobsSystem, JobDeletedWhilePolledStaysDeleted) {
  const fs::path first = jobs() / "3" / (std::string(kSilentFirst) + ".json");
  const fs::path second = jobs() / "3" / (std::string(kSilentSecond) + ".json");
  // The poll of the first job waits for the silent agent's 10-second limit; the job is deleted
  // meanwhile. Connections of earlier ticks are let go first, so the one seen is this poll's.
  silent_->drain();
  tick();
  ASSERT_TRUE(silent_->connected(30s));
  const auto secondBefore = fs::last_write_time(second);
  HttpAnswer deleted = get("/jobs/3_" + std::string(kSilentFirst) + "/delete");
  EXPECT_EQ(deleted.status, 302);
  EXPECT_EQ(deleted.headers["location"], "/jobs");
  EXPECT_FALSE(fs::exists(first));
  // The same task marks the second job once the first poll has ended: then the first stays gone.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (fs::last_write_time(second) == secondBefore && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(fs::last_write_time(second), secondBefore) << server_->Stderr();
  EXPECT_EQ(JsonString(ReadFile(second), "Status"), "failed");
  EXPECT_FALSE(fs::exists(first));
}

TEST_F(JobsSystem, AWrongTokenAtAddIsFlaggedAndItsTestsEndFailedWithTheReason) {
  auto postAdmin = [](const std::string& path, const std::string& body) {
    return Call({.method = "POST", .url = server_->url(path), .body = body,
                 .headers = {basicAuth(), "Content-Type: application/x-www-form-urlencoded"}});
  };
  // Agent "alpha" registered a second time, with a token it does not hold: ID 4.
  HttpAnswer added = postAdmin("/agentadmin/add", "fqdn=127.0.0.1&port=" + std::to_string(a_->port()) + "&authtoken=wrong");
  ASSERT_EQ(added.status, 302);
  EXPECT_EQ(added.headers["location"], "/agentadmin");
  std::string list = pageAfter(added, "/agentadmin");
  EXPECT_NE(list.find("New agent added"), std::string::npos) << "the agent is still saved";
  EXPECT_NE(list.find("Failed: agent 4 refused its token"), std::string::npos) << list;
  EXPECT_NE(list.find("<span class=\"badge bad\">token refused</span>"), std::string::npos) << list;

  // A ping from it: the page says the test did not start, and the job says why.
  HttpAnswer ping = postForm("testType=ping&Source=4&destchk=custom&DestinationCustom=127.0.0.1");
  EXPECT_NE(pageAfter(ping, "/jobs/add").find("Failed: the test could not start: token refused (job 4_"),
            std::string::npos);
  auto refused = waitForJob(jobs(), [](const StoredJob& s) { return s.key.starts_with("4/"); }, 20s);
  ASSERT_TRUE(refused) << server_->Stderr();
  EXPECT_EQ(refused->job.State, "completed");
  EXPECT_EQ(refused->job.Status, "failed");
  EXPECT_EQ(refused->job.Reason, "token refused");
  EXPECT_NE(server_->Stderr().find("Agent 4 refused its token (HTTP 401)"), std::string::npos);

  // An agent that was added right, then stopped: its tests end failed with the reason, and the
  // list shows it down with the reason in words.
  TempFolder cDir;
  AgentProcess c(cDir.path());
  ASSERT_TRUE(c.Start()) << c.Stderr();
  HttpAnswer addedC = postAdmin("/agentadmin/add", "fqdn=127.0.0.1&port=" + std::to_string(c.port()) + "&authtoken=" + c.AuthToken());
  EXPECT_EQ(pageAfter(addedC, "/agentadmin").find("Failed:"), std::string::npos) << "its token was taken";
  c.Stop();
  postForm("testType=connect&Source=5&destchk=custom&DestinationCustom=127.0.0.1&port=1");
  HttpAnswer rest = postJSON("/rest/v1/speed/5", R"({"SourceAgentID":"1","duration":"2"})");
  EXPECT_EQ(JsonString(rest.body, "state"), "failed") << rest.body;
  EXPECT_EQ(JsonString(rest.body, "Reason"), "connection refused") << rest.body;
  const std::string restJob = JsonString(rest.body, "JobID");
  for (const char* type : {"connect", "speed"}) {
    auto failed = waitForJob(jobs(), [&](const StoredJob& s) { return s.key.starts_with("5/") && s.job.Type == type; }, 20s);
    ASSERT_TRUE(failed) << type << server_->Stderr();
    EXPECT_EQ(failed->job.Status, "failed") << type;
    EXPECT_EQ(failed->job.Reason, "connection refused") << type;
    EXPECT_EQ(failed->job.State, std::string(type) == "speed" ? "complete" : "completed");
    if (std::string(type) == "speed") {
      EXPECT_EQ(server::JobIDFromKey(failed->key), restJob);
    }
  }
  std::string listed = Call({.url = server_->url("/agentadmin"), .headers = {"Cookie: " + loginCookie()}}).body;
  EXPECT_NE(listed.find("<span class=\"state\" data-state=\"down\">down</span><span class=\"reason-text\">connection refused</span>"),
            std::string::npos) << listed;
}

TEST_F(JobsSystem, DeleteAddressWithDotDotTouchesNothingOutsideJobs) {
  const fs::path outside = dir_->path() / "s/outside.json";
  WriteFile(outside, "{}");
  for (const char* path : {"/jobs/.._outside/delete", "/jobs/%2E%2E_outside/delete"}) {
    HttpAnswer answer = get(path);
    EXPECT_EQ(answer.status, 302) << path;
    EXPECT_EQ(answer.headers["location"], "/jobs") << path;
    EXPECT_TRUE(fs::exists(outside)) << path;
  }
  EXPECT_NE(server_->Stderr().find("Deleting Job .._outside requested by admin"), std::string::npos);
}

TEST_F(JobsSystem, JobListNeedsALoggedInSessionAndShowsEveryRow) {
  HttpAnswer basicOnly = get("/jobs");
  EXPECT_EQ(basicOnly.status, 403);
  EXPECT_EQ(basicOnly.headers["location"], "/login");

  std::string cookie = loginCookie();
  HttpAnswer list = Call({.url = server_->url("/jobs"), .headers = {"Cookie: " + cookie}});
  ASSERT_EQ(list.status, 200);
  // The file that does not parse still has its row, under its job ID.
  EXPECT_NE(list.body.find("/jobs/2_00000000-0000-4000-8000-000000000000/delete"), std::string::npos) << list.body;
}

}  // namespace
}  // namespace pv::test
