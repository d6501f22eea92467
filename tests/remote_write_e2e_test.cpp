// Remote write against the real receivers from Debian: Prometheus with its remote-write receiver
// and VictoriaMetrics, each started on a free loopback port over a temporary folder, and every
// result read back through the receiver's query API.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/base/base64.h"
#include "server/jobs/job_files.h"
#include "server/jobs/job_index.h"
#include "server/remote/remote_writer.h"
#include "server/testing/metric_receiver.h"
#include "tests/server_process.h"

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
  // A failed ping has no time, only "N/A", so it yields a success sample of 0 and no sample at all
  // in the RTT series.
  j.RTT = up ? std::to_string(ms) + " ms" : "N/A";
  j.Status = up ? "success" : "failed";
  // The tests compare sample times with millis() of the same time point, so the job's text form of
  // the time has to keep its milliseconds.
  j.Updated = server::FormatJobTime(at);
  return j;
}

// The cast drops what is below a millisecond, so a system clock with finer ticks still compares
// equal with the whole milliseconds the receivers return.
std::int64_t millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The short backoff lets a writer that met a closed port try again many times within waitFor's 20
// seconds. The caller owns the queue folder, so two writers can be started one after the other on
// the same queue.
RemoteWriteSettings fastSettings(const std::string& url, const std::filesystem::path& queue) {
  RemoteWriteSettings s;
  s.url = url;
  s.queue.folder = queue;
  s.minBackoff = 50ms;
  s.maxBackoff = 200ms;
  s.callLimit = 5000ms;
  return s;
}

// The condition is tried at once, then after each 20 ms pause, and one last time after the limit,
// so a change during the final pause still counts. Callers also use `done` to keep the last query
// answer, so it may run many times and has to replace its result rather than add to it.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

// The fixture holds no state; it only carries the receiver kind, so each TEST_P below runs once
// per receiver, with its own process and queue folder.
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

  // The results lie ten minutes back, so a sample stamped with its time of arrival would fail the
  // comparisons below.
  const auto base = std::chrono::system_clock::now() - 10min;
  JobInfo connect = pingJob("gw.lab", base + 2s, true, 3);
  connect.Type = "connect";
  connect.Port = "443";
  connect.RTT = "3 ms";
  const JobInfo jobs[] = {pingJob("a.lab", base, true, 1.25), pingJob("a.lab", base + 1s, false), connect};
  for (const JobInfo& j : jobs) writer.Push(j);
  // The counter is in results, not samples: these three jobs make three success samples but only
  // two RTT samples.
  ASSERT_TRUE(waitFor([&] { return writer.Counts().delivered == 3; })) << receiver.Log();

  std::vector<Receiver::Series> success;
  // A delivered sample may not show in queries at once, so the query is repeated. Two series are
  // expected for three jobs, because both pings to a.lab have the same labels.
  ASSERT_TRUE(waitFor([&] { return (success = receiver.Query("pathvane_latest_success")).size() == 2; }));
  std::map<std::string, std::vector<std::pair<std::int64_t, double>>> byDestination;
  for (const auto& s : success) {
    EXPECT_EQ(s.labels.at("source"), "1 (edge)");
    EXPECT_EQ(s.labels.at("type"), s.labels.at("destination") == "gw.lab" ? "connect" : "ping");
    byDestination[s.labels.at("destination")] = s.samples;
  }
  using Samples = std::vector<std::pair<std::int64_t, double>>;
  // One series holds both pings in time order: 1 for the reply at base, 0 for the failure a second
  // later.
  EXPECT_EQ(byDestination["a.lab"], (Samples{{millis(base), 1}, {millis(base + 1s), 0}}));
  EXPECT_EQ(byDestination["gw.lab"], (Samples{{millis(base + 2s), 1}}));

  const std::vector<Receiver::Series> rtt = receiver.Query("pathvane_latest_rtt_seconds");
  ASSERT_EQ(rtt.size(), 2u);
  for (const auto& s : rtt) {
    // For a.lab this shows that the failed ping added no RTT sample, not even a zero.
    ASSERT_EQ(s.samples.size(), 1u);
    if (s.labels.at("destination") == "gw.lab") {
      EXPECT_EQ(s.labels.at("port"), "443");
      // Milliseconds become seconds: "3 ms" is stored as 0.003, and the 1.25 ms ping below as
      // 0.00125.
      EXPECT_EQ(s.samples[0], (std::pair<std::int64_t, double>{millis(base + 2s), 0.003}));
    } else {
      // A port of "N/A" leaves the label out instead of sending it as text.
      EXPECT_EQ(s.labels.count("port"), 0u);
      EXPECT_EQ(s.samples[0], (std::pair<std::int64_t, double>{millis(base), 0.00125}));
    }
  }
  EXPECT_EQ(writer.Counts().refused, 0u);
}

// Results pushed while the endpoint is down wait on disk, across a restart of the writer, and all
// arrive once it is up; nothing is lost and nothing is stored twice.
TEST_P(RemoteWriteE2E, ResultsWaitWhileTheEndpointIsDownAndAcrossARestart) {
  // The port is chosen before the receiver runs, so the writer has its final URL while nothing
  // answers there.
  const int port = FreeLoopbackPort();
  Receiver receiver(GetParam(), port);
  TempFolder queue;
  const auto base = std::chrono::system_clock::now() - 20min;
  constexpr int kResults = 300;
  {
    RemoteWriter writer;
    ASSERT_TRUE(writer.Start(fastSettings(receiver.WriteURL(), queue.path())).ok());
    for (int i = 0; i < kResults / 2; ++i) writer.Push(pingJob("down.lab", base + i * 1s, true, 1 + i));
    // Two failed calls mean the writer has retried at least once; all 150 results must still be
    // waiting after that.
    ASSERT_TRUE(waitFor([&] { return writer.Counts().failedCalls >= 2; }));
    EXPECT_EQ(writer.Counts().waiting, static_cast<std::uint64_t>(kResults / 2));
  }
  // The first writer ended with the block above, while the queue folder outlives it. The count of
  // 150 right after Start can therefore only come from what was left on disk.
  RemoteWriter writer;
  ASSERT_TRUE(writer.Start(fastSettings(receiver.WriteURL(), queue.path())).ok());
  EXPECT_EQ(writer.Counts().waiting, static_cast<std::uint64_t>(kResults / 2));
  for (int i = kResults / 2; i < kResults; ++i) writer.Push(pingJob("down.lab", base + i * 1s, true, 1 + i));
  ASSERT_TRUE(receiver.Start()) << receiver.Log();
  // This writer delivers all 300: the 150 it found in the folder and the 150 pushed to it.
  ASSERT_TRUE(waitFor([&] { return writer.Counts().delivered == kResults; })) << receiver.Log();
  EXPECT_EQ(writer.Counts().waiting, 0u);

  std::vector<Receiver::Series> rtt;
  ASSERT_TRUE(waitFor([&] {
    rtt = receiver.Query("pathvane_latest_rtt_seconds");
    return rtt.size() == 1 && rtt[0].samples.size() == kResults;
  })) << (rtt.empty() ? 0 : rtt[0].samples.size());
  // Result i was pushed for base + i seconds with an RTT of 1 + i ms, so the first sample is 0.001
  // s and the last, i = 299, is 0.3 s. A gap or a swap would shift the values against their times.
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
  // This sample becomes the newest of its series, which makes the later push for base + 5s too
  // old.
  writer.Push(pingJob("late.lab", base + 10s, true));
  ASSERT_TRUE(waitFor([&] { return writer.Counts().delivered == 1; }));
  // The first writer is stopped before the second one opens the same queue folder.
  writer.Stop();
  // Then, in one request: a result older than the stored one among good ones.
  RemoteWriter again;
  // If these were kept, other.lab would turn up in the set of stored destinations at the end.
  for (int i = 0; i < 5; ++i) again.Push(pingJob("other.lab", base + i * 1s, true));  // off: nothing queued
  ASSERT_TRUE(again.Start(s).ok());
  const JobInfo batch[] = {pingJob("ok1.lab", base, true), pingJob("late.lab", base + 5s, true),
                           pingJob("ok2.lab", base, true), pingJob("ok3.lab", base, true)};
  for (const JobInfo& j : batch) again.Push(j);
  // Delivered and refused together make four once every result of the batch is settled: three
  // stored and one refused.
  ASSERT_TRUE(waitFor([&] { return again.Counts().delivered + again.Counts().refused == 4; })) << receiver.Log();
  EXPECT_EQ(again.Counts().refused, 1u);
  // A refused result leaves the queue as well; kept for another try, it would be counted here.
  EXPECT_EQ(again.Counts().waiting, 0u);
  // late.lab is in the set because of its first result, sent by the earlier writer.
  std::set<std::string> stored;
  for (const auto& series : receiver.Query("pathvane_latest_success")) stored.insert(series.labels.at("destination"));
  EXPECT_EQ(stored, (std::set<std::string>{"late.lab", "ok1.lab", "ok2.lab", "ok3.lab"}));
}

// The real server with an agent: a connect test started on the new-job form reaches the
// receiver as its job file records it; a malformed option stops the server at start.
TEST(RemoteWriteSystem, TheServerPushesTheResultsItStores) {
  Receiver receiver(Receiver::kVictoriaMetrics, FreeLoopbackPort());
  ASSERT_TRUE(receiver.Start()) << receiver.Log();
  TempFolder dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "s");
  AgentProcess agent(dir.path() / "a");
  ASSERT_TRUE(agent.Start()) << agent.Stderr();
  const fs::path s = dir.path() / "s";
  fs::copy(PATHVANE_PAGES_DIR, s / "pages");
  WriteFile(s / "config.json", "{\"Agents\":[{\"ID\":\"1\",\"Name\":\"alpha\",\"FQDN\":\"127.0.0.1\",\"Port\":\"" +
                                   std::to_string(agent.port()) + "\",\"AuthToken\":\"" + agent.AuthToken() + "\"}]}");

  Server refused(s, {"-remote-write-url", "ftp://vm/"});
  ASSERT_TRUE(refused.Start(false));
  // The next server uses the same folder, so this process has to be gone first.
  EXPECT_EQ(refused.WaitExit(20s), 2);
  EXPECT_NE(refused.Stderr().find("-remote-write-url must begin with http:// or https://"), std::string::npos);

  Server server(s, {"-port", std::to_string(FreeLoopbackPort()), "-remote-write-url", receiver.WriteURL()});
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const std::string port = std::to_string(agent.port());
  // The job connects to the agent's own listening port, so it succeeds without any other service.
  HttpAnswer posted = Call({.method = "POST",
                            .url = server.url("/jobs/add"),
                            .body = "testType=connect&Source=1&destchk=agent&DestinationAgent=1&port=" + port,
                            .headers = {"Authorization: Basic " + Base64Encode(std::string("admin:") + kAdminPassword),
                                        "Content-Type: application/x-www-form-urlencoded"}});
  // The redirect alone doesn't prove that a job started, since a refused form is answered with 302
  // too; the series awaited next does.
  ASSERT_EQ(posted.status, 302);
  std::vector<Receiver::Series> rtt;
  ASSERT_TRUE(waitFor([&] { return !(rtt = receiver.Query("pathvane_latest_rtt_seconds")).empty(); }))
      << server.Stderr();
  ASSERT_EQ(rtt.size(), 1u);
  std::vector<server::StoredJob> stored;
  // The job is read from the server's own files, so the pushed sample is compared with the stored
  // record and not with another view of it.
  server::KVStore store(s / "jobs");
  server::ForEachJob(store, [&](server::StoredJob& j) {
    stored.push_back(j);
    return true;
  });
  ASSERT_EQ(stored.size(), 1u);
  const server::JobInfo& job = stored[0].job;
  EXPECT_EQ(job.Status, "success");
  // The whole label map is compared, so an extra label fails as much as a missing one.
  EXPECT_EQ(rtt[0].labels, (std::map<std::string, std::string>{{"__name__", "pathvane_latest_rtt_seconds"},
                                                               {"type", "connect"},
                                                               {"source", "1 (alpha)"},
                                                               {"destination", "127.0.0.1"}}))
      << "connect records write their port as N/A, so the series has no port label";
  ASSERT_EQ(rtt[0].samples.size(), 1u);
  EXPECT_EQ(rtt[0].samples[0].first,
            std::chrono::duration_cast<std::chrono::milliseconds>(server::ParseJobTime(job.Updated)->time_since_epoch())
                .count());
  // The connect time in microseconds when the record has it, as /metrics shows it.
  ASSERT_FALSE(job.ConnectUs.empty());
  // For example, a record of 250 microseconds must arrive as 0.00025 seconds.
  EXPECT_DOUBLE_EQ(rtt[0].samples[0].second, std::stod(job.ConnectUs) / 1e6);
  EXPECT_NE(server.Stderr().find("Remote write to " + receiver.WriteURL()), std::string::npos);
  // /metrics counts what remote write did with the result.
  std::string metrics;
  // The receiver can show the sample before the server has counted the answer to its call, so the
  // counter is polled.
  EXPECT_TRUE(waitFor([&] {
    metrics = Call({.url = server.url("/metrics"),
                    .headers = {"Authorization: Basic " + Base64Encode(std::string("admin:") + kAdminPassword)}})
                  .body;
    // The newline ends the number, so a count of 10 or more would not pass for 1.
    return metrics.find("pathvane_remote_write_results_total{outcome=\"delivered\"} 1\n") != std::string::npos;
  })) << metrics;
  EXPECT_NE(metrics.find("pathvane_remote_write_results_total{outcome=\"queued\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("pathvane_remote_write_queue_results 0\n"), std::string::npos) << metrics;
}

}  // namespace
}  // namespace pv::test
