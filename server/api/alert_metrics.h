// The alerts' lines of /metrics: deliveries sent, retried and dropped by kind of target, the
// deliveries awaiting, and the paths by state.
#pragma once

#include <string>

#include "server/context/alert_book.h"

namespace pv::server {

// pathvane_alert_deliveries_total{target,outcome} (counter), pathvane_alert_queue (gauge) and
// pathvane_alert_paths{state} (gauge: watched paths whose state is not ok), in the text format.
std::string AlertMetricsText(const AlertBook& book);

}  // namespace pv::server
