// The alerts' lines of /metrics count what the book did, and Prometheus's checker takes them.
#include "server/api/alert_metrics.h"

#include <gtest/gtest.h>

#include "common/testing/promtool.h"
#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

TEST(AlertMetrics, DeliveriesQueueAndPathsAreCountedInTheTextFormat) {
  const JobTime now = *ParseJobTime("2026-12-18T10:00:00Z");
  AlertSettings targets;
  targets.Alertmanagers = {{"1", "http://127.0.0.1:9", false}};
  targets.Webhooks = {{"2", "http://127.0.0.1:9/hook", "{CRYPT}x", false}};
  AlertBook book;
  book.QueueTest(targets, now);
  book.QueueTest(targets, now);  // a second word to the Alertmanager replaces the first
  for (const Delivery& d : book.TakeDue(now)) book.Finish(d.id, d.kind == TargetKind::kAlertmanager, "refused", now);
  // A schedule whose path went down.
  Schedule s{.ID = "1", .Type = "ping", .Source = "1", .Destination = "h", .EveryMinutes = 1};
  for (int i = 0; i < 2; ++i) {
    JobInfo j{.Type = "ping", .State = "completed", .Status = "failed",
              .Updated = FormatJobTime(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000 + i))),
              .Schedule = "1"};
    book.Observe("1/j" + std::to_string(i), EncodeJobInfo(j));
  }
  book.Tick({s}, targets, now);  // queues the down alert to both

  const std::string text = AlertMetricsText(book);
  for (const char* line : {"pathvane_alert_deliveries_total{target=\"alertmanager\",outcome=\"sent\"} 1\n",
                           "pathvane_alert_deliveries_total{target=\"webhook\",outcome=\"sent\"} 0\n",
                           "pathvane_alert_deliveries_total{target=\"webhook\",outcome=\"retried\"} 2\n",
                           "pathvane_alert_queue 4\n", "pathvane_alert_paths{state=\"down\"} 1\n",
                           "pathvane_alert_paths{state=\"stale\"} 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  test::TempFolder dir;
  test::PromtoolCheck check = test::CheckMetricsText(text, dir.path() / "metrics.txt");
  EXPECT_EQ(check.status, 0) << check.said;
  EXPECT_EQ(check.said, "");
}

}  // namespace
}  // namespace pv::server
