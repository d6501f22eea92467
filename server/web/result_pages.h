// The result pages read from the job index: the grids of the latest results, one per test type
// ("/grid"), and the history of one test's results with its chart, spread and failures
// ("/history?type=ping&source=1&agent=2&range=hour|day|week|all"; "host=" names a destination
// that is no agent's, "port=" a connect test's port).
#pragma once

#include <string>

#include "common/http/http.h"
#include "server/context/server_context.h"
#include "server/jobs/job_index.h"
#include "server/web/result_texts.h"

namespace pv::server {

// Both are list pages: without a logged-in session they answer 403 with Location "/login".
// They show and take the flash messages.
void GridPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);
void HistoryPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
