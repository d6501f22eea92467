// Remote write against the real receivers from Debian: Prometheus with its remote-write receiver
// and VictoriaMetrics, each started on a free loopback port over a temporary folder, and every
// result read back through the receiver's query API.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/client/https_client.h"
#include "common/testing/temp_folder.h"
#include "server/remote/remote_writer.h"
#include "tests/agent_process.h"

extern char** environ;

namespace pv::test {
namespace {

using namespace std::chrono_literals;
using server::JobInfo;
using server::RemoteWriter;
using server::RemoteWriteSettings;

// One receiver process, stopped and its folder removed at the end.
class Receiver {
 public:
  enum Kind { kPrometheus, kVictoriaMetrics };
  Receiver(Kind kind, int port) : kind_(kind), port_(port) {}
  ~Receiver() { Stop(); }

  // Starts it and waits until it says it is ready (at most 20 s).
  bool Start() {
    std::vector<std::string> args;
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    if (kind_ == kPrometheus) {
      std::ofstream(folder_.path() / "prometheus.yml") << "global: {}\n";
      args = {"prometheus", "--config.file=" + (folder_.path() / "prometheus.yml").string(),
              "--storage.tsdb.path=" + (folder_.path() / "data").string(), "--web.listen-address=" + listen,
              "--web.enable-remote-write-receiver", "--log.level=warn"};
    } else {
      args = {"victoria-metrics", "-storageDataPath=" + (folder_.path() / "data").string(), "-httpListenAddr=" + listen,
              "-search.latencyOffset=0s", "-loggerLevel=WARN"};
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string log = (folder_.path() / "log").string();
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawnp(&pid_, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return false;
    const std::string ready = kind_ == kPrometheus ? "/-/ready" : "/health";
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (Get(ready).status == 200) return true;
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  client::Answer Get(const std::string& path) const {
    client::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.limit = 5000ms;
    return client::Call(r);
  }

  std::string WriteURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write"; }

  // Every stored sample of the series named `name`: (labels, [(ms, value)]), through the query
  // API's range selector over the last day.
  struct Series {
    std::map<std::string, std::string> labels;
    std::vector<std::pair<std::int64_t, double>> samples;
  };
  std::vector<Series> Query(const std::string& name) const {
    if (kind_ == kVictoriaMetrics) (void)Get("/internal/force_flush");
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    client::Answer a = Get("/api/v1/query?query=" + name + "%5B1d%5D&time=" + std::to_string(now + 60));
    std::vector<Series> out;
    rapidjson::Document d;
    if (a.status != 200 || d.Parse(a.body.c_str()).HasParseError() || !d.HasMember("data")) return out;
    for (const auto& r : d["data"]["result"].GetArray()) {
      Series s;
      for (const auto& m : r["metric"].GetObject()) s.labels[m.name.GetString()] = m.value.GetString();
      for (const auto& v : r["values"].GetArray())
        s.samples.emplace_back(std::llround(v[0].GetDouble() * 1000), std::stod(v[1].GetString()));
      out.push_back(std::move(s));
    }
    return out;
  }

  std::string Log() const { return ReadFile(folder_.path() / "log"); }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  int port_;
  TempFolder folder_{"pathvane-receiver-"};
  pid_t pid_ = -1;
};

// A final ping job of the pair 1 -> host `n` ago.
JobInfo pingJob(const std::string& host, std::chrono::system_clock::time_point at, bool up, double ms = 1.5) {
  JobInfo j;
  j.Type = "ping";
  j.State = "completed";
  j.Source = "1 (edge)";
  j.Destination = host;
  j.Port = "N/A";
  j.RTT = up ? std::to_string(ms) + " ms" : "N/A";
  j.Status = up ? "success" : "failed";
  j.Updated = server::FormatJobTime(at);
  return j;
}

std::int64_t millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

RemoteWriteSettings fastSettings(const std::string& url, const std::filesystem::path& queue) {
  RemoteWriteSettings s;
  s.url = url;
  s.queue.folder = queue;
  s.minBackoff = 50ms;
  s.maxBackoff = 200ms;
  s.callLimit = 5000ms;
  return s;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

class RemoteWriteE2E : public ::testing::TestWithParam<Receiver::Kind> {};

INSTANTIATE_TEST_SUITE_P(Receivers, RemoteWriteE2E,
                         ::testing::Values(Receiver::kPrometheus, Receiver::kVictoriaMetrics),
                         [](const auto& info) {
                           return std::string(info.param == Receiver::kPrometheus ? "Prometheus" : "VictoriaMetrics");
                         });

// Each result arrives with its own time, name, labels and value, as /metrics would show it.
TEST_P(RemoteWriteE2E, EveryResultIsStoredWithItsOwnTimeNameAndLabels) {
  Receiver receiver(GetParam(), FreePort());
  ASSERT_TRUE(receiver.Start()) << receiver.Log();
  TempFolder queue;
  RemoteWriter writer;
  ASSERT_TRUE(writer.Start(fastSettings(receiver.WriteURL(), queue.path())).ok());

  const auto base = std::chrono::system_clock::now() - 10min;
  JobInfo connect = pingJob("gw.lab", base + 2s, true, 3);
  connect.Type = "connect";
  connect.Port = "443";
  connect.RTT = "3 ms";
  const JobInfo jobs[] = {pingJob("a.lab", base, true, 1.25), pingJob("a.lab", base + 1s, false), connect};
  for (const JobInfo& j : jobs) writer.Push(j);
  ASSERT_TRUE(waitFor([&] { return writer.Counts().delivered == 3; })) << receiver.Log();

  std::vector<Receiver::Series> success;
  ASSERT_TRUE(waitFor([&] { return (success = receiver.Query("pathvane_latest_success")).size() == 2; }));
  std::map<std::string, std::vector<std::pair<std::int64_t, double>>> byDestination;
  for (const auto& s : success) {
    EXPECT_EQ(s.labels.at("source"), "1 (edge)");
    EXPECT_EQ(s.labels.at("type"), s.labels.at("destination") == "gw.lab" ? "connect" : "ping");
    byDestination[s.labels.at("destination")] = s.samples;
  }
  using Samples = std::vector<std::pair<std::int64_t, double>>;
  EXPECT_EQ(byDestination["a.lab"], (Samples{{millis(base), 1}, {millis(base + 1s), 0}}));
  EXPECT_EQ(byDestination["gw.lab"], (Samples{{millis(base + 2s), 1}}));

  const std::vector<Receiver::Series> rtt = receiver.Query("pathvane_latest_rtt_seconds");
  ASSERT_EQ(rtt.size(), 2u);
  for (const auto& s : rtt) {
    ASSERT_EQ(s.samples.size(), 1u);
    if (s.labels.at("destination") == "gw.lab") {
      EXPECT_EQ(s.labels.at("port"), "443");
      EXPECT_EQ(s.samples[0], (std::pair<std::int64_t, double>{millis(base + 2s), 0.003}));
    } else {
      EXPECT_EQ(s.labels.count("port"), 0u);
      EXPECT_EQ(s.samples[0], (std::pair<std::int64_t, double>{millis(base), 0.00125}));
    }
  }
  EXPECT_EQ(writer.Counts().refused, 0u);
}

// Results pushed while the endpoint is down wait on disk, across a restart of the writer, and all
// arrive once it is up; nothing is lost and nothing is stored twice.
TEST_P(RemoteWriteE2E, ResultsWaitWhileTheEndpointIsDownAndAcrossARestart) {
  const int port = FreePort();
  Receiver receiver(GetParam(), port);
  TempFolder queue;
  const auto base = std::chrono::system_clock::now() - 20min;
  constexpr int kResults = 300;
  {
    RemoteWriter writer;
    ASSERT_TRUE(writer.Start(fastSettings(receiver.WriteURL(), queue.path())).ok());
    for (int i = 0; i < kResults / 2; ++i) writer.Push(pingJob("down.lab", base + i * 1s, true, 1 + i));
    ASSERT_TRUE(waitFor([&] { return writer.Counts().failedCalls >= 2; }));
    EXPECT_EQ(writer.Counts().waiting, static_cast<std::uint64_t>(kResults / 2));
  }
  RemoteWriter writer;
  ASSERT_TRUE(writer.Start(fastSettings(receiver.WriteURL(), queue.path())).ok());
  EXPECT_EQ(writer.Counts().waiting, static_cast<std::uint64_t>(kResults / 2));
  for (int i = kResults / 2; i < kResults; ++i) writer.Push(pingJob("down.lab", base + i * 1s, true, 1 + i));
  ASSERT_TRUE(receiver.Start()) << receiver.Log();
  ASSERT_TRUE(waitFor([&] { return writer.Counts().delivered == kResults; })) << receiver.Log();
  EXPECT_EQ(writer.Counts().waiting, 0u);

  std::vector<Receiver::Series> rtt;
  ASSERT_TRUE(waitFor([&] {
    rtt = receiver.Query("pathvane_latest_rtt_seconds");
    return rtt.size() == 1 && rtt[0].samples.size() == kResults;
  })) << (rtt.empty() ? 0 : rtt[0].samples.size());
  for (int i = 0; i < kResults; ++i) {
    EXPECT_EQ(rtt[0].samples[static_cast<std::size_t>(i)].first, millis(base + i * 1s));
    EXPECT_DOUBLE_EQ(rtt[0].samples[static_cast<std::size_t>(i)].second, (1 + i) / 1000.0);
  }
}

// A sample the endpoint refuses (Prometheus refuses one older than the newest of its series)
// costs that result alone: the rest of its request is stored, and the refusal is counted.
TEST(RemoteWriteE2EPrometheus, ARefusedResultCostsOnlyItself) {
  Receiver receiver(Receiver::kPrometheus, FreePort());
  ASSERT_TRUE(receiver.Start()) << receiver.Log();
  TempFolder queue;
  RemoteWriter writer;
  RemoteWriteSettings s = fastSettings(receiver.WriteURL(), queue.path());
  ASSERT_TRUE(writer.Start(s).ok());
  const auto base = std::chrono::system_clock::now() - 5min;
  writer.Push(pingJob("late.lab", base + 10s, true));
  ASSERT_TRUE(waitFor([&] { return writer.Counts().delivered == 1; }));
  writer.Stop();
  // Then, in one request: a result older than the stored one among good ones.
  RemoteWriter again;
  for (int i = 0; i < 5; ++i) again.Push(pingJob("other.lab", base + i * 1s, true));  // off: nothing queued
  ASSERT_TRUE(again.Start(s).ok());
  const JobInfo batch[] = {pingJob("ok1.lab", base, true), pingJob("late.lab", base + 5s, true),
                           pingJob("ok2.lab", base, true), pingJob("ok3.lab", base, true)};
  for (const JobInfo& j : batch) again.Push(j);
  ASSERT_TRUE(waitFor([&] { return again.Counts().delivered + again.Counts().refused == 4; })) << receiver.Log();
  EXPECT_EQ(again.Counts().refused, 1u);
  EXPECT_EQ(again.Counts().waiting, 0u);
  std::set<std::string> stored;
  for (const auto& series : receiver.Query("pathvane_latest_success")) stored.insert(series.labels.at("destination"));
  EXPECT_EQ(stored, (std::set<std::string>{"late.lab", "ok1.lab", "ok2.lab", "ok3.lab"}));
}

}  // namespace
}  // namespace pv::test
