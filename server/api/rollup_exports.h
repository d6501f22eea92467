// Exports of the roll-up tiers: the summaries of each period of a window, for the series a
// query names, from the tier asked for or the finest that covers the window. For windows past
// the job files' retention, where the job exports no longer hold every result.
#pragma once

#include <string_view>

#include "common/http/http.h"
#include "server/context/server_context.h"

namespace pv::server {

// The CSV's columns. Values are in the series' unit: ms for ping and connect, bps for speed.
inline constexpr std::string_view kRollupsCSVHeader =
    "Type,Source,Destination,Port,Tier,Start,Count,Failures,Unit,Min,Median,P95,Max,Loss (%)";

// GET /rest/v1/rollups and /rest/v1/rollups.csv. The query of the job exports ("type",
// "source", "destination" as the whole text or the agent ID, "since", "until", "offset",
// "limit") and "tier" ("1m", "1h" or "1d"; without it, the finest tier that keeps every result
// from `since`, and from each series' first result without `since`). Periods newest first; the
// total in "X-Total-Count". JSON: {"total","offset","limit","tier","periods":[{...}]} with the
// CSV's columns as members (Loss as "Loss"; a figure without values null). A bad query gets 400.
http::Handler RollupsJSON(ServerContext& ctx);
http::Handler RollupsCSV(ServerContext& ctx);

}  // namespace pv::server
