// The grid and history pages.
#include "server/web/result_pages.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "common/base/counts.h"
#include "server/web/page_steps.h"
#include "server/jobs/result_spread.h"

namespace pv::server {
namespace {

struct GridCell {
  std::string Destination;
  std::string State;
  std::string Type;
  std::string Value;
  std::string Age;
  std::string Updated;
};
constexpr auto jsonFields(const GridCell*) {
  using S = GridCell;
  return std::make_tuple(json::field("Destination", &S::Destination), json::field("State", &S::State),
                         json::field("Type", &S::Type), json::field("Value", &S::Value), json::field("Age", &S::Age),
                         json::field("Updated", &S::Updated));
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
constexpr auto jsonFields(const GridColumn*) { return std::make_tuple(json::field("Destination", &GridColumn::Destination)); }

struct GridPagedata {
  pageInfo Pageinfo;
  std::vector<GridColumn> Columns;
  std::vector<GridRow> Rows;
};
constexpr auto jsonFields(const GridPagedata*) {
  using S = GridPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Columns", &S::Columns),
                         json::field("Rows", &S::Rows));
}

struct HistoryRange {
  std::string Name;
  std::string Label;
  bool Current = false;
};
constexpr auto jsonFields(const HistoryRange*) {
  using S = HistoryRange;
  return std::make_tuple(json::field("Name", &S::Name), json::field("Label", &S::Label),
                         json::field("Current", &S::Current));
}

struct HistoryStats {
  std::string Name;
  std::string Count;
  std::string Failures;
  std::string Min;
  std::string Median;
  std::string P95;
  std::string Max;
};
constexpr auto jsonFields(const HistoryStats*) {
  using S = HistoryStats;
  return std::make_tuple(json::field("Name", &S::Name), json::field("Count", &S::Count),
                         json::field("Failures", &S::Failures), json::field("Min", &S::Min),
                         json::field("Median", &S::Median), json::field("P95", &S::P95), json::field("Max", &S::Max));
}

struct HistoryPagedata {
  pageInfo Pageinfo;
  std::string Source;
  std::string Destination;
  bool Chosen = false;
  std::string RangeLabel;
  std::vector<HistoryRange> Ranges;
  std::vector<HistoryStats> Stats;
  std::string RTTPoints;    // JSON for the chart: {"t":[seconds],"v":[ms or null],"f":[0 or null]}
  std::string SpeedPoints;  // the same with Mbps
};
constexpr auto jsonFields(const HistoryPagedata*) {
  using S = HistoryPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Source", &S::Source),
                         json::field("Destination", &S::Destination), json::field("Chosen", &S::Chosen),
                         json::field("RangeLabel", &S::RangeLabel), json::field("Ranges", &S::Ranges),
                         json::field("Stats", &S::Stats), json::field("RTTPoints", &S::RTTPoints),
                         json::field("SpeedPoints", &S::SpeedPoints));
}

double secondsBetween(JobTime from, JobTime to) { return std::chrono::duration<double>(to - from).count(); }

// The page steps of a list page up to its own members; false when the request was answered.
template <class Pagedata>
bool beginListPage(const ServerContext& ctx, http::ResponseWriter& w, const http::Request& r, Page page,
                   Session& session, PageTemplates& set, Pagedata& data) {
  session = GetSession(ctx, r);
  Result<PageTemplates> loaded = LoadPageOrAbort(w, page);
  if (!loaded.ok()) return false;
  set = std::move(*loaded);
  data.Pageinfo = InitialPageInfo(page);
  if (!RequireLoggedIn(w, session)) return false;
  FillFromSession(data.Pageinfo, session);
  TakeFlash(session, data.Pageinfo);
  return true;
}

template <class Pagedata>
void finishPage(const ServerContext& ctx, http::ResponseWriter& w, const Session& session, const PageTemplates& set,
                const Pagedata& data) {
  SaveSession(ctx, w, session);
  RenderPage(w, set, data);
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// One chart's points, oldest first, as the history page's script reads them.
struct Points {
  std::string t, v, f;
  std::vector<double> values;
  std::size_t count = 0, failures = 0;

  void add(JobTime at, std::optional<double> value) {
    const char* sep = count ? "," : "";
    t += sep + fixed(std::chrono::duration<double>(at.time_since_epoch()).count(), 3);
    v += sep + (value ? fixed(*value, 4) : std::string("null"));
    f += sep + std::string(value ? "null" : "0");
    ++count;
    if (value) values.push_back(*value); else ++failures;
  }
  std::string json() const {
    return count ? "{\"t\":[" + t + "],\"v\":[" + v + "],\"f\":[" + f + "]}" : std::string();
  }
};

HistoryStats statsOf(const std::string& name, const Points& p, int decimals) {
  HistoryStats s{name, std::to_string(p.count), std::to_string(p.failures), "–", "–", "–", "–"};
  if (std::optional<Spread> sp = SpreadOf(p.values)) {
    s.Min = fixed(sp->min, decimals);
    s.Median = fixed(sp->median, decimals);
    s.P95 = fixed(sp->p95, decimals);
    s.Max = fixed(sp->max, decimals);
  }
  return s;
}

struct RangeRow {
  const char* name;
  const char* label;
  std::optional<std::chrono::seconds> span;
};
constexpr RangeRow kRanges[] = {
    {"hour", "Last hour", std::chrono::hours(1)},
    {"day", "Last day", std::chrono::hours(24)},
    {"week", "Last week", std::chrono::hours(24 * 7)},
    {"all", "All", std::nullopt},
};

}  // namespace

std::string CellState(const PairLatest* latest) {
  if (!latest) return "none";
  if (latest->latest.outcome == JobOutcome::kSuccess) return "up";
  if (latest->latest.outcome == JobOutcome::kFailed && latest->kind != JobKind::kSpeed) return "down";
  return "failed";
}

std::string RttText(double ms) { return fixed(ms, ms < 10 ? 2 : ms < 100 ? 1 : 0) + " ms"; }

std::string ThroughputText(double bitsPerSecond) {
  return BitCountSI(static_cast<std::int64_t>(bitsPerSecond / 8)) + "ps";
}

std::string AgeText(double seconds) {
  if (seconds < 60) return "just now";
  if (seconds < 3600) return std::to_string(static_cast<long>(seconds / 60)) + " min ago";
  if (seconds < 86400) return std::to_string(static_cast<long>(seconds / 3600)) + " h ago";
  return std::to_string(static_cast<long>(seconds / 86400)) + " d ago";
}

void GridPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  const JobIndex& index = ctx.index;
  Session session;
  PageTemplates set;
  GridPagedata data;
  if (!beginListPage(ctx, w, r, Page::Grid, session, set, data)) return;

  const std::vector<PairLatest> latest = index.Latest();
  const std::vector<JobPair> pairs = index.Pairs();
  // Per source and destination, the newest result of any kind of test.
  std::map<std::pair<std::string, std::string>, const PairLatest*> cells;
  std::set<std::string> sources, destinations;
  for (const PairLatest& l : latest) {
    const JobPair& p = pairs[l.pair];
    if (p.source.empty() || p.destination.empty()) continue;
    sources.insert(p.source);
    destinations.insert(p.destination);
    const PairLatest*& cell = cells[{p.source, p.destination}];
    if (!cell || *cell->latest.updated < *l.latest.updated) cell = &l;
  }
  const JobTime t = ToJobTime(ctx.Now());
  for (const std::string& d : destinations) data.Columns.push_back({d});
  for (const std::string& s : sources) {
    GridRow row{s, {}};
    for (const std::string& d : destinations) {
      auto it = cells.find({s, d});
      const PairLatest* l = it == cells.end() ? nullptr : it->second;
      GridCell c{d, CellState(l), "", "–", "", ""};
      if (l) {
        c.Type = std::string(KindName(l->kind));
        c.Age = AgeText(secondsBetween(*l->latest.updated, t));
        c.Updated = FormatJobTime(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(l->latest.updated->time_since_epoch())));
        if (c.State == "up") {
          c.Value = l->kind == JobKind::kSpeed && l->latest.bitsPerSecond >= 0 ? ThroughputText(l->latest.bitsPerSecond)
                    : l->latest.rttMs >= 0                                    ? RttText(l->latest.rttMs)
                                                                              : "up";
        } else {
          c.Value = c.State;
        }
      }
      row.Cells.push_back(std::move(c));
    }
    data.Rows.push_back(std::move(row));
  }
  finishPage(ctx, w, session, set, data);
}

void HistoryPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  const JobIndex& index = ctx.index;
  Session session;
  PageTemplates set;
  HistoryPagedata data;
  if (!beginListPage(ctx, w, r, Page::History, session, set, data)) return;

  data.Source = QueryValue(r, "source");
  data.Destination = QueryValue(r, "destination");
  std::string range = QueryValue(r, "range");
  const RangeRow* chosen = &kRanges[1];
  for (const RangeRow& row : kRanges) {
    if (range == row.name) chosen = &row;
  }
  for (const RangeRow& row : kRanges) data.Ranges.push_back({row.name, row.label, &row == chosen});
  data.RangeLabel = chosen->label;
  data.Chosen = !data.Source.empty() && !data.Destination.empty();
  if (data.Chosen) {
    data.Pageinfo.PageTitle = "History: " + data.Source + " to " + data.Destination;
    JobFilter filter;
    filter.source = data.Source;
    filter.destination = data.Destination;
    const JobTime t = ToJobTime(ctx.Now());
    if (chosen->span) filter.since = t - *chosen->span;
    JobSelection jobs = index.Select(filter, 0, std::numeric_limits<std::size_t>::max());
    const std::vector<JobPair> pairs = index.Pairs();
    Points rtt, speed;
    for (auto it = jobs.jobs.rbegin(); it != jobs.jobs.rend(); ++it) {
      const IndexedJob& j = *it;
      const JobPair& p = pairs[j.pair];
      // The filter also takes agent IDs; the history is of the exact pair.
      if (p.source != data.Source || p.destination != data.Destination || !j.updated) continue;
      if (j.outcome != JobOutcome::kSuccess && j.outcome != JobOutcome::kFailed) continue;
      const bool ok = j.outcome == JobOutcome::kSuccess;
      if (j.kind == JobKind::kSpeed) {
        speed.add(*j.updated, ok && j.bitsPerSecond >= 0 ? std::optional(j.bitsPerSecond / 1e6) : std::nullopt);
      } else if (j.kind != JobKind::kOther) {
        rtt.add(*j.updated, ok && j.rttMs >= 0 ? std::optional(j.rttMs) : std::nullopt);
      }
    }
    if (rtt.count) data.Stats.push_back(statsOf("Round-trip time (ms)", rtt, 2));
    if (speed.count) data.Stats.push_back(statsOf("Throughput (Mbps)", speed, 1));
    data.RTTPoints = rtt.json();
    data.SpeedPoints = speed.json();
  }
  finishPage(ctx, w, session, set, data);
}

}  // namespace pv::server
