// The remote writer's lines of /metrics.
#include "server/api/remote_write_metrics.h"

#include <cstdint>
#include <utility>

namespace pv::server {

// Turns one snapshot of a remote writer's counters into Prometheus text. Counts() is called once
// and the numbers below come from that copy, so the lines of one answer belong to the same
// reading. HELP and TYPE go before a metric's samples and each line ends in a newline, as the text
// format wants. A writer that is not enabled gives an empty string, so its metrics are absent
// rather than zero.
std::string RemoteWriteMetricsText(const RemoteWriter& writer) {
  if (!writer.Enabled()) return "";
  const RemoteWriteCounts c = writer.Counts();
  std::string out;
  out += "# HELP pathvane_remote_write_results_total Results by what became of them in remote write since start.\n";
  out += "# TYPE pathvane_remote_write_results_total counter\n";
  // The outcomes are label values of one metric, which is why HELP and TYPE are written once,
  // ahead of the loop. An outcome that has not occurred still gets its line, with 0.
  const std::pair<const char*, std::uint64_t> outcomes[] = {{"queued", c.pushed},   {"delivered", c.delivered},
                                                            {"refused", c.refused}, {"dropped", c.dropped},
                                                            {"unqueued", c.unqueued}};
  for (const auto& [outcome, n] : outcomes)
    out += "pathvane_remote_write_results_total{outcome=\"" + std::string(outcome) + "\"} " + std::to_string(n) + "\n";
  out += "# HELP pathvane_remote_write_failed_requests_total Remote-write requests that failed and are retried.\n";
  out += "# TYPE pathvane_remote_write_failed_requests_total counter\n";
  out += "pathvane_remote_write_failed_requests_total " + std::to_string(c.failedCalls) + "\n";
  out += "# HELP pathvane_remote_write_queue_results Results waiting in the remote-write queue.\n";
  out += "# TYPE pathvane_remote_write_queue_results gauge\n";
  out += "pathvane_remote_write_queue_results " + std::to_string(c.waiting) + "\n";
  out += "# HELP pathvane_remote_write_queue_bytes Bytes of the remote-write queue on disk.\n";
  out += "# TYPE pathvane_remote_write_queue_bytes gauge\n";
  out += "pathvane_remote_write_queue_bytes " + std::to_string(c.bytes) + "\n";
  return out;
}

}  // namespace pv::server
