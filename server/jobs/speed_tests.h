// The server's speed test requests: the record handed from the page and REST handlers to the
// dispatch, and the list of them with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/json/records.h"
#include "server/config/server_config.h"

namespace pv::server {

using SpeedClock = std::chrono::steady_clock;

// One speed test request; also the form in which a fetching agent's answers are read (of which
// only "state", "uuid" and "Data" count). In the server's own requests `uuid` is the request's
// reference, given out by the REST API, and `JobID` names the job once the fetching agent has
// accepted the test.
struct SpeedTestStruct {
  Agent SourceAgent;  // the sending agent
  std::string Duration;
  std::string State;
  std::string uuid;
  Agent FetchingAgent;  // written as "Agent"
  std::optional<std::vector<ResultDataStruct>> Data;
  std::string JobID;
  std::string Reason;  // why the test could not start; empty otherwise
  // Not written: the parallel streams asked for (1 to 16); 0 for the single download.
  int Streams = 0;
  // Not written: when the request was made.
  SpeedClock::time_point created{};
};
constexpr auto jsonFields(const SpeedTestStruct*) {
  using S = SpeedTestStruct;
  using json::field;
  return std::make_tuple(field("SourceAgent", &S::SourceAgent), field("duration", &S::Duration),
                         field("state", &S::State), field("uuid", &S::uuid), field("Agent", &S::FetchingAgent),
                         field("Data", &S::Data), field("JobID", &S::JobID),
                         field("Reason", &S::Reason));
}

// How long a request stays in the list, so that its reference can be read back.
inline constexpr std::chrono::seconds kSpeedTestRetention{120};

// The requests in insertion order. Every operation holds the list's lock for the list operation
// alone, never during a call to an agent. Thread-safe.
class SpeedTestList {
 public:
  // Appends `test` with `created` set to `now` and a new reference in `uuid`; returns the entry
  // as stored.
  SpeedTestStruct Add(SpeedTestStruct test, SpeedClock::time_point now = SpeedClock::now());

  // Sets the state of the request with this reference (and its job ID and reason when not
  // empty); nothing happens when it has left the list.
  void SetOutcome(const std::string& reference, const std::string& state, const std::string& jobID = "",
                  const std::string& reason = "");

  // The request whose uuid is `reference` (the last match), found in one walk that also removes
  // every request created more than kSpeedTestRetention before `now`.
  std::optional<SpeedTestStruct> FindAndSweep(const std::string& reference, SpeedClock::time_point now);

  // Removes every request created more than kSpeedTestRetention before `now`.
  void Sweep(SpeedClock::time_point now);

  std::size_t Size() const;
  std::vector<SpeedTestStruct> Snapshot() const;  // a copy of every request, in order

 private:
  mutable std::mutex mu_;
  std::vector<SpeedTestStruct> tests_;  // guarded by mu_
};

}  // namespace pv::server
