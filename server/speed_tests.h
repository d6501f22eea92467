// The server's speed test requests: the record handed from the page and REST handlers to the
// dispatch task, and the list of them with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "common/json/records.h"
#include "server/server_config.h"

namespace pv::server {

using SpeedClock = std::chrono::steady_clock;

// One speed test request; also the form in which a fetching agent's answers are read (of which
// only "state", "uuid" and "Data" count).
struct SpeedTestStruct {
  Agent SourceAgent;  // the sending agent
  std::string Duration;
  std::string State;
  std::string uuid;
  Agent FetchingAgent;  // written as "Agent"
  std::optional<std::vector<ResultDataStruct>> Data;
  // Not written: when the request was made, and the list's handle of the entry.
  SpeedClock::time_point created{};
  std::uint64_t entry = 0;
};
constexpr auto jsonFields(const SpeedTestStruct*) {
  using S = SpeedTestStruct;
  using json::field;
  return std::make_tuple(field("SourceAgent", &S::SourceAgent), field("duration", &S::Duration),
                         field("state", &S::State), field("uuid", &S::uuid), field("Agent", &S::FetchingAgent),
                         field("Data", &S::Data));
}

// How long a request stays in the list when its dispatch never removed it.
inline constexpr std::chrono::seconds kSpeedTestRetention{120};

// Empties the list (start-up, and between tests).
void ResetSpeedTests();

// Appends `test` (its `created` and `entry` are set here) and returns its entry handle.
std::uint64_t AddSpeedTest(SpeedTestStruct test);

// A copy of the entry, or nullopt when it has left the list.
std::optional<SpeedTestStruct> SpeedTestEntry(std::uint64_t entry);

// Removes the entry; nothing happens when it has already left.
void RemoveSpeedTest(std::uint64_t entry);

// The request whose uuid is `reference` (the last match), found in one walk that also removes
// every request created more than kSpeedTestRetention before `now`.
std::optional<SpeedTestStruct> FindSpeedTestAndSweep(const std::string& reference, SpeedClock::time_point now);

// How many requests the list holds.
std::size_t SpeedTestCount();

}  // namespace pv::server
