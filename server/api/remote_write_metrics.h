// The remote writer's lines of /metrics: results queued, delivered, refused and lost since start,
// failed requests, and what waits in the queue.
#pragma once

#include <string>

#include "server/remote/remote_writer.h"

namespace pv::server {

// Empty while remote write is off. Otherwise, in the text format:
// pathvane_remote_write_results_total{outcome} (counter; outcome "queued", "delivered",
// "refused" by the endpoint, "dropped" for a full queue, "unqueued" when the queue's file could
// not be written), pathvane_remote_write_failed_requests_total (counter; requests retried),
// pathvane_remote_write_queue_results and pathvane_remote_write_queue_bytes (gauges).
std::string RemoteWriteMetricsText(const RemoteWriter& writer);

}  // namespace pv::server
