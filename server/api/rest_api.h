// The server's REST API: a ping from the server itself, starting a speed test between two
// registered agents, and reading a speed test request back (the test data stream is the kit's).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "common/http/http.h"
#include "common/json/json.h"
#include "server/context/server_context.h"

namespace pv::server {

// The body of a speed request.
struct SpeedInputs {
  std::string SourceAgentID;
  std::string duration;
  std::string comment;
  std::string streams;  // parallel streams, as text like "duration"; left out: a single stream
};
constexpr auto jsonFields(const SpeedInputs*) {
  using S = SpeedInputs;
  return std::make_tuple(json::field("SourceAgentID", &S::SourceAgentID), json::field("duration", &S::duration),
                         json::field("comment", &S::comment), json::field("streams", &S::streams));
}

// POST "/rest/v1/ping/{AgentID}": pings the body's "hostname" from the server (2-second window)
// and answers the result; the path variable is not used.
void TestPingPost(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// POST "/rest/v1/speed/{AgentID}": starts a speed test fetched by the agent of the path from the
// body's "SourceAgentID", its length by the one speed length rule; answers the request as listed,
// its "uuid" the reference that TestSpeedGet reads it back by (404, empty body, when either
// agent is unknown; 503 when the server takes no more work). It waits up to kStartReportWait
// for the dispatch: once that has ended, the answer carries its state, "JobID" and "Reason"
// ("failed" and why, when the fetching agent did not take the test).
void TestSpeedPost(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET "/rest/v1/speed/{Reference}": the request with that uuid (its "state" "failed" when its
// dispatch failed, with "Reason"; its "JobID" names the job either way), or the empty record; sweeps
// requests older than 120 seconds.
void TestSpeedGet(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
