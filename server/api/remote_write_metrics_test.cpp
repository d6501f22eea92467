// The remote writer's lines of /metrics: none while remote write is off; its counts and its
// queue while an endpoint does not answer, in a text Prometheus's checker accepts.
#include "server/api/remote_write_metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/promtool.h"
#include "common/testing/route_cases.h"
#include "common/testing/temp_folder.h"
#include "server/testing/metric_receiver.h"

namespace pv::server {
namespace {

using namespace std::chrono_literals;

// Checks the metrics text for a writer that was not started and for one whose endpoint is a
// loopback port without a listener. The second test pushes two results, waits for failed requests,
// stops the writer and only then takes the counts that the text is compared with. pingResult
// builds the completed ping that both tests push; only the destination host varies.
JobInfo pingResult(const std::string& host) {
  return JobInfo{.Type = "ping", .State = "completed", .Source = "1 (edge)", .Destination = host, .Port = "N/A",
                 .RTT = "1.5 ms", .Status = "success", .Updated = "2026-12-18T10:00:00Z"};
}

TEST(RemoteWriteMetrics, NoneWhileOff) {
  RemoteWriter off;
  off.Push(pingResult("a.lab"));
  EXPECT_EQ(RemoteWriteMetricsText(off), "");
}

TEST(RemoteWriteMetrics, CountsAndQueueWhileTheEndpointIsDown) {
  test::TempFolder queue;
  RemoteWriteSettings s;
  s.url = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/api/v1/write";  // nothing listens
  s.queue.folder = queue.path();
  // Short backoffs let the second failure follow the first quickly, well inside the 20 seconds the
  // loop below allows.
  s.minBackoff = 20ms;
  s.maxBackoff = 50ms;
  test::LogCapture quiet;
  RemoteWriter writer;
  ASSERT_TRUE(writer.Start(s).ok());
  writer.Push(pingResult("a.lab"));
  writer.Push(pingResult("b.lab"));
  // Two failures show that the writer tried again after the first one. The deadline only bounds
  // the loop; running into it is reported by the ASSERT_GE below.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       writer.Counts().failedCalls < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  writer.Stop();  // the counts stand still from here
  const RemoteWriteCounts c = writer.Counts();
  ASSERT_GE(c.failedCalls, 2u);
  ASSERT_GT(c.bytes, 0u);
  const std::string text = RemoteWriteMetricsText(writer);
  // The newline at the end of each expected line is part of the check: without it, a value of 2
  // would also match 20.
  for (const std::string line : {"# TYPE pathvane_remote_write_results_total counter\n",
                                 "pathvane_remote_write_results_total{outcome=\"queued\"} 2\n",
                                 "pathvane_remote_write_results_total{outcome=\"delivered\"} 0\n",
                                 "pathvane_remote_write_results_total{outcome=\"refused\"} 0\n",
                                 "pathvane_remote_write_results_total{outcome=\"dropped\"} 0\n",
                                 "pathvane_remote_write_results_total{outcome=\"unqueued\"} 0\n",
                                 "# TYPE pathvane_remote_write_queue_results gauge\n",
                                 "pathvane_remote_write_queue_results 2\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_NE(text.find("pathvane_remote_write_failed_requests_total " + std::to_string(c.failedCalls) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("pathvane_remote_write_queue_bytes " + std::to_string(c.bytes) + "\n"), std::string::npos)
      << text;
  // The output must be empty as well as the status 0, so a remark from the checker fails the test
  // too.
  test::PromtoolCheck check = test::CheckMetricsText(text, queue.path() / "metrics.txt");
  EXPECT_EQ(check.status, 0) << check.said;
  EXPECT_EQ(check.said, "");
}

}  // namespace
}  // namespace pv::server
