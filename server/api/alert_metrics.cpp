// The alerts' lines of /metrics.
#include "server/api/alert_metrics.h"

namespace pv::server {

// Renders the alert book's delivery counters, queue length and watched-path states as Prometheus
// text, one family after another. The counters, the queue length and the paths come from three
// separate calls on the book, and nothing here changes it.
std::string AlertMetricsText(const AlertBook& book) {
  std::string out;
  out += "# HELP pathvane_alert_deliveries_total Alert deliveries by target kind and outcome since start.\n";
  out += "# TYPE pathvane_alert_deliveries_total counter\n";
  const DeliveryCounts c = book.Counts();
  for (TargetKind k : {TargetKind::kAlertmanager, TargetKind::kWebhook}) {
    const int i = static_cast<int>(k);
    const std::string target(TargetKindName(k));
    // All six series, two targets by three outcomes, are written even at zero, so a counter exists
    // before its first delivery.
    const std::pair<const char*, std::uint64_t> outcomes[] = {
        {"sent", c.sent[i]}, {"retried", c.retried[i]}, {"dropped", c.dropped[i]}};
    for (const auto& [outcome, n] : outcomes)
      out += "pathvane_alert_deliveries_total{target=\"" + target + "\",outcome=\"" + outcome + "\"} " +
             std::to_string(n) + "\n";
  }
  out += "# HELP pathvane_alert_queue Alert deliveries awaiting a first try or a retry.\n";
  out += "# TYPE pathvane_alert_queue gauge\n";
  out += "pathvane_alert_queue " + std::to_string(book.Queued()) + "\n";
  out += "# HELP pathvane_alert_paths Watched paths by state (ok paths are not counted).\n";
  out += "# TYPE pathvane_alert_paths gauge\n";
  // Indexed by the numeric PathState, so each state's value must stay below 4.
  std::size_t counts[4] = {0, 0, 0, 0};
  for (const FiringPath& f : book.Firing()) ++counts[static_cast<int>(f.state)];
  for (PathState s : {PathState::kDegraded, PathState::kDown, PathState::kStale})
    out += "pathvane_alert_paths{state=\"" + std::string(PathStateName(s)) + "\"} " +
           std::to_string(counts[static_cast<int>(s)]) + "\n";
  return out;
}

}  // namespace pv::server
