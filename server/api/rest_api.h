// The server's REST API: a ping from the server itself, starting a speed test between two
// registered agents, and reading a speed test request back (the test data stream is the kit's).
#pragma once

#include <cmath>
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

// The body of the server's own ping: the original "hostname" and "comment", and an optional
// probe series ("count" 1 to 1000, "interval" in seconds, at least 0.2, default 1; count ×
// interval at most 300 s). A number left out (or null) stays NaN.
struct ServerPingInputs {
  std::string hostname;
  std::string comment;
  double count = std::nan("");
  double interval = std::nan("");
};
constexpr auto jsonFields(const ServerPingInputs*) {
  using S = ServerPingInputs;
  return std::make_tuple(json::field("hostname", &S::hostname), json::field("comment", &S::comment),
                         json::field("count", &S::count), json::field("interval", &S::interval));
}

// POST "/rest/v1/ping/{AgentID}": pings the body's "hostname" from the server (2-second window)
// and answers the result; the path variable is not used. Without "count" the request and the
// answer are the original ones. With it the server sends the series itself and its answer ends
// with the series members an agent answers ("count", "interval", "sent", "received", "loss",
// "min", "avg", "max", "mdev", "rtts", "clock", "resolution_us"), its item the mean RTT; a
// series that could not run is "failed" with the reason in "message". A series out of its rules
// is 400 with the agent's words ("Invalid count 0: a whole number from 1 to 1000 is allowed").
void TestPingPost(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// The body of a ping or connect job started through the API: the test ("ping" or
// "connect"), the agent that runs it, where to (a registered agent's ID, or a host), the port of
// a connect, and an optional probe series, numbers as in the agent's request.
struct JobInputs {
  std::string type;
  std::string SourceAgentID;
  std::string DestinationAgentID;
  std::string hostname;
  std::string port;
  double count = std::nan("");
  double interval = std::nan("");
  std::string comment;  // free text, not used
};
constexpr auto jsonFields(const JobInputs*) {
  using S = JobInputs;
  using json::field;
  return std::make_tuple(field("type", &S::type), field("SourceAgentID", &S::SourceAgentID),
                         field("DestinationAgentID", &S::DestinationAgentID), field("hostname", &S::hostname),
                         field("port", &S::port), field("count", &S::count), field("interval", &S::interval),
                         field("comment", &S::comment));
}

// The answer of a started job: its ID, and its State, Status and Reason as stored; "State"
// "running" (the rest empty) while the dispatch has not ended within the wait.
struct StartedJob {
  std::string JobID;
  std::string State;
  std::string Status;
  std::string Reason;
};
constexpr auto jsonFields(const StartedJob*) {
  using S = StartedJob;
  return std::make_tuple(json::field("JobID", &S::JobID), json::field("State", &S::State),
                         json::field("Status", &S::Status), json::field("Reason", &S::Reason));
}

// POST "/rest/v1/jobs": starts a ping or connect job on a registered agent through the one check
// and dispatch of the new-job form, and waits for the dispatch up to kStartReportWait plus the
// series' span. Answers 200 with a StartedJob; a test the agent did not take is its job,
// "failed", with the reason. Refusals start nothing: the body decoder's (as for the other
// routes); 400 with "Invalid test type ...", "Invalid destination ..." or the form's words
// ("Invalid port", "Invalid Source or Destination", the series rules of SeriesAskOf); 503 when
// the server takes no more work. Each start is in the audit log ("job.start").
void StartJobPost(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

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
