// Remote write against the real receivers from Debian: Prometheus with its remote-write receiver
// and VictoriaMetrics, each started on a free loopback port over a temporary folder, and every
// result read back through the receiver's query API.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "server/remote/remote_writer.h"
#include "server/testing/metric_receiver.h"

namespace pv::test {
namespace {

using namespace std::chrono_literals;
using server::JobInfo;
using server::RemoteWriter;
using server::RemoteWriteSettings;

// A final ping job from agent 1 to `host`, stored at `at`.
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
  Receiver receiver(GetParam(), FreeLoopbackPort());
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
  const int port = FreeLoopbackPort();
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
  Receiver receiver(Receiver::kPrometheus, FreeLoopbackPort());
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
