// What each result was of, and the grid made of the latest results: one grid per test type,
// rows by source agent, columns by destination, where a destination whose address is a
// registered agent's is that agent. A cell is marked stale when its latest result is older than
// two of its schedule's intervals (a day for tests that no running schedule repeats).
#pragma once

#include <chrono>
#include <compare>
#include <string>
#include <tuple>
#include <vector>

#include "common/http/http.h"
#include "common/json/json.h"
#include "server/config/server_config.h"
#include "server/jobs/job_index.h"
#include "server/jobs/schedules.h"

namespace pv::server {

// The test a result belongs to.
struct ResultTarget {
  JobKind kind = JobKind::kOther;
  std::string source;  // the source agent's ID; the record's whole Source when no registered agent has that ID
  std::string agent;   // the destination agent's ID; "" when the destination is a host
  std::string host;    // the destination as recorded, when it is no agent's
  std::string port;    // connect: the recorded port; "" when the record names none
  auto operator<=>(const ResultTarget&) const = default;
};

// The target of a record of `kind` between `pair` (its Source and Destination texts). A speed
// test's destination is the fetching agent by its ID; a ping or connect destination is an agent
// when exactly one registered agent has that address (for connect with a recorded port, one
// with that address and port), else the address itself.
ResultTarget TargetOf(JobKind kind, const JobPair& pair, const std::string& port, const std::vector<Agent>& agents);

// The target a history request names: "type", "source", then "agent" or "host", and "port".
// The kind is kOther when "type" is not a test type.
ResultTarget TargetFromQuery(const http::Request& r);

// The history address of a target: "/history?type=ping&source=1&agent=2" (values encoded).
std::string HistoryLink(const ResultTarget& t);

// How a target's agents and host read: a registered agent as "ID (Name)" (its address when it
// has no name), anything else as recorded; a recorded port follows the destination as ":443".
std::string SourceText(const ResultTarget& t, const std::vector<Agent>& agents);
std::string DestinationText(const ResultTarget& t, const std::vector<Agent>& agents);

// How old a result may be before its cell is stale: two intervals of the shortest running
// schedule of the target's test, or a day when none repeats it.
std::chrono::minutes StaleAfter(const ResultTarget& t, const std::vector<Schedule>& schedules,
                                const std::vector<Agent>& agents);

struct GridCell {
  std::string State;    // "up", "down" or "none"
  bool Stale = false;
  std::string Value;    // the result ("4.52 ms", "941 Mbps"), "down", or "–"
  std::string Reason;   // why the latest test failed, as recorded
  std::string Age;      // "5 min ago"; "" without a result
  std::string Updated;  // RFC 3339
  std::string Title;    // the whole cell in words, for its tooltip
  std::string Link;     // the history; "" without a result
  std::string CpuBound; // speed: "CPU-bound" when the latest result was; "" otherwise
};
constexpr auto jsonFields(const GridCell*) {
  using S = GridCell;
  return std::make_tuple(json::field("State", &S::State), json::field("Stale", &S::Stale),
                         json::field("Value", &S::Value), json::field("Reason", &S::Reason),
                         json::field("Age", &S::Age), json::field("Updated", &S::Updated),
                         json::field("Title", &S::Title), json::field("Link", &S::Link),
                         json::field("CpuBound", &S::CpuBound));
}

struct GridRow {
  std::string Source;
  std::vector<GridCell> Cells;
};
constexpr auto jsonFields(const GridRow*) {
  return std::make_tuple(json::field("Source", &GridRow::Source), json::field("Cells", &GridRow::Cells));
}

struct GridColumn {
  std::string Destination;
};
constexpr auto jsonFields(const GridColumn*) {
  return std::make_tuple(json::field("Destination", &GridColumn::Destination));
}

// One test type's grid.
struct GridSection {
  std::string Type;  // "ping", "connect", "speed"
  std::string Title; // "Ping", "Connect", "Speed"
  std::vector<GridColumn> Columns;
  std::vector<GridRow> Rows;
};
constexpr auto jsonFields(const GridSection*) {
  using S = GridSection;
  return std::make_tuple(json::field("Type", &S::Type), json::field("Title", &S::Title),
                         json::field("Columns", &S::Columns), json::field("Rows", &S::Rows));
}

// The grids of `latest` at `now`, in the order ping, connect, speed; a type without results
// has no grid.
std::vector<GridSection> BuildGrids(const std::vector<PairLatest>& latest, const std::vector<JobPair>& pairs,
                                    const std::vector<Agent>& agents, const std::vector<Schedule>& schedules,
                                    JobTime now);

}  // namespace pv::server
