// What each result was of, and the grids of the latest results.
#include "server/web/result_grid.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "server/web/result_texts.h"

namespace pv::server {
namespace {

// Turns the latest job results into one grid per test type. TargetOf reduces a record's free texts
// to a ResultTarget, which serves as the map key that merges records of the same test, as the
// source of the row and column labels, and as the content of the history link that TargetFromQuery
// reads back. BuildGrids keeps the newest result per target, derives sorted rows and columns from
// the keys, then looks up every combination again. This order is the order of the grids.
constexpr JobKind kGridKinds[] = {JobKind::kPing, JobKind::kConnect, JobKind::kSpeed};

// Compares host names without regard to ASCII letter case. The size check comes first because
// std::equal reads as many characters from b as a has; the casts keep negative char values away
// from tolower, where they are undefined.
bool sameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string agentText(const Agent& a) { return a.ID + " (" + (a.Name.empty() ? a.FQDN : a.Name) + ")"; }

// Agent IDs in numeric order (2 before 10), anything else after them in text order.
bool idBefore(const std::string& a, const std::string& b) {
  auto number = [](const std::string& s) {
    unsigned long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number that fits: "10a", an empty text or an overflow gives nullopt
    // and sorts as text.
    return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? std::optional(v) : std::nullopt;
  };
  const auto na = number(a), nb = number(b);
  // "1" and "01" are the same number but different IDs. The text decides between them, so that
  // equal IDs end up side by side for std::unique.
  if (na && nb) return *na != *nb ? *na < *nb : a < b;
  if (na || nb) return na.has_value();
  return a < b;
}

std::string title(std::string_view kind) {
  std::string t(kind);
  if (!t.empty()) t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

std::string staleText(std::chrono::minutes after) {
  // Days are tried before hours because a multiple of 1440 is also one of 60: 2880 gives "2 days",
  // 120 "2 hours", 90 "90 minutes".
  const auto m = after.count();
  if (m % 1440 == 0) return std::to_string(m / 1440) + (m == 1440 ? " day" : " days");
  if (m % 60 == 0) return std::to_string(m / 60) + (m == 60 ? " hour" : " hours");
  return std::to_string(m) + (m == 1 ? " minute" : " minutes");
}

}  // namespace

ResultTarget TargetOf(JobKind kind, const JobPair& pair, const std::string& port, const std::vector<Agent>& agents) {
  ResultTarget t;
  t.kind = kind;
  t.port = kind == JobKind::kConnect ? port : "";
  const std::string sourceID(LeadingID(pair.source));
  // Keeping just the ID of a registered agent makes records from before and after a rename share
  // one target.
  t.source = FindAgent(agents, sourceID) ? sourceID : pair.source;
  if (kind == JobKind::kSpeed) {
    const std::string id(LeadingID(pair.destination));
    if (FindAgent(agents, id)) t.agent = id;
    else t.host = pair.destination;
    return t;
  }
  std::vector<const Agent*> at;
  for (const Agent& a : agents) {
    if (sameHost(a.FQDN, pair.destination)) at.push_back(&a);
  }
  if (at.size() > 1 && !t.port.empty()) {
    std::erase_if(at, [&](const Agent* a) { return a->Port != t.port; });
  }
  if (at.size() == 1) t.agent = at.front()->ID;
  else t.host = pair.destination;
  return t;
}

ResultTarget TargetFromQuery(const http::Request& r) {
  ResultTarget t;
  t.kind = KindOf(QueryValue(r, "type"));
  t.source = QueryValue(r, "source");
  t.agent = QueryValue(r, "agent");
  // An agent takes precedence over a host, so at most one of the two is filled, as in TargetOf;
  // otherwise the target would not equal the stored one.
  if (t.agent.empty()) t.host = QueryValue(r, "host");
  if (t.kind == JobKind::kConnect) t.port = RecordedPort(QueryValue(r, "port"));
  return t;
}

std::string HistoryLink(const ResultTarget& t) {
  std::string link = "/history?type=" + http::PercentEncode(KindName(t.kind)) + "&source=" + http::PercentEncode(t.source);
  link += t.agent.empty() ? "&host=" + http::PercentEncode(t.host) : "&agent=" + http::PercentEncode(t.agent);
  if (!t.port.empty()) link += "&port=" + t.port;
  return link;
}

std::string SourceText(const ResultTarget& t, const std::vector<Agent>& agents) {
  const Agent* a = FindAgent(agents, t.source);
  return a ? agentText(*a) : t.source;
}

std::string DestinationText(const ResultTarget& t, const std::vector<Agent>& agents) {
  const Agent* a = t.agent.empty() ? nullptr : FindAgent(agents, t.agent);
  // An agent that is no longer registered is shown by its bare ID.
  std::string text = a ? agentText(*a) : t.agent.empty() ? t.host : t.agent;
  if (!t.port.empty()) text += ":" + t.port;
  return text;
}

std::chrono::minutes StaleAfter(const ResultTarget& t, const std::vector<Schedule>& schedules,
                                const std::vector<Agent>& agents) {
  const Agent* destination = t.agent.empty() ? nullptr : FindAgent(agents, t.agent);
  std::int64_t every = 0;
  for (const Schedule& s : schedules) {
    if (s.Paused || s.EveryMinutes <= 0 || s.Type != KindName(t.kind) || s.Source != t.source) continue;
    // A target without a port accepts schedules with any port.
    if (!t.port.empty() && s.Port != t.port) continue;
    // An agent target matches a schedule that names the agent or, except for speed tests, one that
    // gives the agent's address as a plain destination. A host target matches by address alone,
    // which a speed test never does.
    const bool same = !t.agent.empty() ? s.DestinationAgent == t.agent ||
                                             (t.kind != JobKind::kSpeed && s.DestinationAgent.empty() && destination &&
                                              sameHost(s.Destination, destination->FQDN))
                                       : t.kind != JobKind::kSpeed && sameHost(s.Destination, t.host);
    if (same && (every == 0 || s.EveryMinutes < every)) every = s.EveryMinutes;
  }
  // A shortest interval of 10 minutes gives 20; no matching schedule leaves 0 and gives 1440.
  return every ? std::chrono::minutes(2 * every) : std::chrono::minutes(24 * 60);
}

std::vector<GridSection> BuildGrids(const std::vector<PairLatest>& latest, const std::vector<JobPair>& pairs,
                                    const std::vector<Agent>& agents, const std::vector<Schedule>& schedules,
                                    JobTime now) {
  // Per type, per target: the newest result (several records' texts may name one target, for
  // instance after an agent was renamed).
  std::map<ResultTarget, const PairLatest*> newest;
  for (const PairLatest& l : latest) {
    // The pair is an index into `pairs`, so both vectors must come from the same state of the job
    // index.
    const JobPair& p = pairs[l.pair];
    if (p.source.empty() || p.destination.empty() || l.kind == JobKind::kOther || !l.latest.updated) continue;
    const PairLatest*& slot = newest[TargetOf(l.kind, p, l.port, agents)];
    // The map holds pointers into `latest`, which must stay unchanged while the grids are built.
    // On equal times the entry met first stays.
    if (!slot || *slot->latest.updated < *l.latest.updated) slot = &l;
  }
  std::vector<GridSection> out;
  for (JobKind kind : kGridKinds) {
    // Agents come before hosts, agents by number and hosts by text; within one destination the
    // column without a port is first, then ports by number.
    auto columnBefore = [](const ResultTarget& a, const ResultTarget& b) {
      if (a.agent.empty() != b.agent.empty()) return !a.agent.empty();
      if (a.agent != b.agent) return idBefore(a.agent, b.agent);
      if (a.host != b.host) return a.host < b.host;
      if (a.port.empty() != b.port.empty()) return a.port.empty();
      return idBefore(a.port, b.port);
    };
    std::vector<std::string> sources;
    std::vector<ResultTarget> columns;  // destinations only: no kind, no source
    for (const auto& [t, l] : newest) {
      if (t.kind != kind) continue;
      sources.push_back(t.source);
      ResultTarget column = t;
      // With kind and source neutral, the same destination reached from two sources compares
      // equal, and std::unique can drop the duplicate.
      column.kind = JobKind::kOther;
      column.source.clear();
      columns.push_back(std::move(column));
    }
    if (sources.empty()) continue;
    std::sort(sources.begin(), sources.end(), idBefore);
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    std::sort(columns.begin(), columns.end(), columnBefore);
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());

    GridSection section{std::string(KindName(kind)), title(KindName(kind)), {}, {}};
    for (const ResultTarget& c : columns) section.Columns.push_back({DestinationText(c, agents)});
    for (const std::string& source : sources) {
      ResultTarget from;
      from.source = source;
      GridRow row{SourceText(from, agents), {}};
      for (const ResultTarget& c : columns) {
        // Puts back the kind and source that were cleared for the column, since the lookup
        // compares all fields of the key.
        ResultTarget t = c;
        t.kind = kind;
        t.source = source;
        auto it = newest.find(t);
        const PairLatest* l = it == newest.end() ? nullptr : it->second;
        // Starts as the cell of a combination without a result, with a dash and no link; the
        // fields are filled in below when there is one.
        GridCell cell{CellState(l), false, "–", "", "", "", "", "", ""};
        if (l) {
          const IndexedJob& j = l->latest;
          const double age = std::chrono::duration<double>(now - *j.updated).count();
          const std::chrono::minutes staleAfter = StaleAfter(t, schedules, agents);
          // Strictly greater: a result exactly two intervals old is not yet stale.
          cell.Stale = age > std::chrono::duration<double>(staleAfter).count();
          cell.Age = AgeText(age);
          cell.Updated = FormatJobTime(std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(j.updated->time_since_epoch())));
          cell.Link = HistoryLink(t);
          std::string bound;  // what limited a speed test, in words
          if (cell.State == "up" || cell.State == "degraded") {
            // Negative numbers mean not recorded here. A speed test without a throughput falls
            // back to its round trip, and a result with neither reads "up".
            cell.Value = kind == JobKind::kSpeed && j.bitsPerSecond >= 0 ? ThroughputText(j.bitsPerSecond)
                         : j.rttMs >= 0 ? RttText(kind, j.rttMs, j.resolutionUs)
                                        : "up";
            if (j.lossPercent >= 0) cell.Value += " · " + Significant(j.lossPercent, 2, 1) + " % loss";
            cell.Reason = j.degraded;
            bound = CpuBoundText(j.cpuBound);
            if (!bound.empty()) cell.CpuBound = "CPU-bound";
          } else {
            cell.Value = "down";
            cell.Reason = j.reason;
          }
          // `c` refers into `columns`, so the pointer difference is its index, and section.Columns
          // was filled in the same order.
          cell.Title = section.Title + " from " + row.Source + " to " + section.Columns[&c - columns.data()].Destination +
                       ": " + cell.Value + (bound.empty() ? "" : ", " + bound) +
                       (cell.Reason.empty() ? "" : " (" + cell.Reason + ")") + ", " + cell.Age;
          if (cell.Stale) cell.Title += "; stale: no result for more than " + staleText(staleAfter);
        }
        row.Cells.push_back(std::move(cell));
      }
      section.Rows.push_back(std::move(row));
    }
    out.push_back(std::move(section));
  }
  return out;
}

}  // namespace pv::server
