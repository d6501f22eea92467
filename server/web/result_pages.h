// The result pages read from the job index: the grid of every source by every destination with
// its latest result ("/grid"), and the history of one pair with its chart and spread
// ("/history?source=...&destination=...&range=hour|day|week|all").
#pragma once

#include <string>

#include "common/http/http.h"
#include "server/context/server_context.h"
#include "server/jobs/job_index.h"

namespace pv::server {

// How a pair's latest result shows: "up" (success), "down" (a ping or connect test that failed:
// the destination did not answer), "failed" (a speed test that failed, or any other status),
// "none" (no result).
std::string CellState(const PairLatest* latest);

// A result value for people: "4.52 ms", "35.0 ms", "120 ms"; a throughput as "8.0 Mbps".
std::string RttText(double ms);
std::string ThroughputText(double bitsPerSecond);

// How long ago: "just now" (under a minute), "5 min ago", "3 h ago", "2 d ago".
std::string AgeText(double seconds);

// Both are list pages: without a logged-in session they answer 403 with Location "/login".
// They show and take the flash messages.
void GridPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);
void HistoryPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
