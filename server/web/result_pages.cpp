// The grid and history pages.
#include "server/web/result_pages.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

#include "common/json/json.h"
#include "server/jobs/job_rollups.h"
#include "server/jobs/stored_selection.h"
#include "server/jobs/result_spread.h"
#include "server/web/page_steps.h"
#include "server/web/result_grid.h"

namespace pv::server {
namespace {

// Answers the two result pages. Both handlers share one frame: beginListPage loads the session and
// the templates and may answer the request itself, the handler fills a page data struct, and
// finishPage stores the session and renders. The grid is one call to BuildGrids. The history turns
// the query into a target and a time range, then takes one of two paths: fillFromTier over merged
// roll-up periods, or single results selected from the stored jobs. Both paths gather the chart in
// Points, which becomes JSON text, and use one unit for chart and table.
struct GridPagedata {
  pageInfo Pageinfo;
  std::vector<GridSection> Grids;
};
// The tuple pairs the JSON names with the members. The pointer has no name and is not read: its
// type alone selects the overload.
constexpr auto jsonFields(const GridPagedata*) {
  return std::make_tuple(json::field("Pageinfo", &GridPagedata::Pageinfo), json::field("Grids", &GridPagedata::Grids));
}

struct HistoryRange {
  std::string Name;
  std::string Label;
  bool Current = false;
  std::string Link;
};
constexpr auto jsonFields(const HistoryRange*) {
  using S = HistoryRange;
  return std::make_tuple(json::field("Name", &S::Name), json::field("Label", &S::Label),
                         json::field("Current", &S::Current), json::field("Link", &S::Link));
}

// One table row, already formatted as text, so that a figure without a value can hold a dash
// instead of a number.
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

struct HistoryFailure {
  std::string Updated;
  std::string Reason;
};
constexpr auto jsonFields(const HistoryFailure*) {
  return std::make_tuple(json::field("Updated", &HistoryFailure::Updated), json::field("Reason", &HistoryFailure::Reason));
}

// A speed result whose agents' CPU limited it.
struct HistoryCpuBound {
  std::string Updated;
  std::string Rate;
  std::string Flag;  // "CPU-bound (fetching agent)", ...
};
constexpr auto jsonFields(const HistoryCpuBound*) {
  using S = HistoryCpuBound;
  return std::make_tuple(json::field("Updated", &S::Updated), json::field("Rate", &S::Rate),
                         json::field("Flag", &S::Flag));
}

// Without a complete target only Pageinfo, Chosen, RangeLabel and Ranges are filled. With a target
// but no results in the window, Stats, Points, From and To stay empty too.
struct HistoryPagedata {
  pageInfo Pageinfo;
  std::string Type;
  std::string Source;
  std::string Destination;
  bool Chosen = false;
  std::string RangeLabel;
  std::vector<HistoryRange> Ranges;
  std::vector<HistoryStats> Stats;
  std::string ChartTitle;
  std::string Unit;
  std::string Points;  // JSON for the chart: {"t":[s],"v":[value or null],"f":[0 or null],"r":[reason or null]}
  std::string From;    // the chart's time axis, in seconds since the epoch
  std::string To;
  std::vector<HistoryFailure> Failures;  // the newest ones, newest first
  std::string Degraded;                  // how many results shown crossed a threshold; "" for none
  std::string CSVLink;
  std::string JSONLink;
  std::vector<HistoryCpuBound> CpuBound;  // speed: the newest CPU-bound results, newest first
  std::string CpuBoundNote;               // speed: "3 of 12 results were CPU-bound"; "" when none was
};
constexpr auto jsonFields(const HistoryPagedata*) {
  using S = HistoryPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Type", &S::Type),
                         json::field("Source", &S::Source), json::field("Destination", &S::Destination),
                         json::field("Chosen", &S::Chosen), json::field("RangeLabel", &S::RangeLabel),
                         json::field("Ranges", &S::Ranges), json::field("Stats", &S::Stats),
                         json::field("ChartTitle", &S::ChartTitle), json::field("Unit", &S::Unit),
                         json::field("Points", &S::Points), json::field("From", &S::From), json::field("To", &S::To),
                         json::field("Failures", &S::Failures), json::field("Degraded", &S::Degraded),
                         json::field("CSVLink", &S::CSVLink),
                         json::field("JSONLink", &S::JSONLink), json::field("CpuBound", &S::CpuBound),
                         json::field("CpuBoundNote", &S::CpuBoundNote));
}

// Caps the failure list on both history paths and the CPU-bound list. The statistics count all
// results, so they can show more failures than are listed.
constexpr std::size_t kShownFailures = 20;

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
  // This changes the session in memory only. A caller that got true must therefore end in
  // finishPage, or the messages just taken would still be in the stored session.
  TakeFlash(session, data.Pageinfo);
  return true;
}

// Saves the session before rendering, including the flash messages that beginListPage took out of
// it.
template <class Pagedata>
void finishPage(const ServerContext& ctx, http::ResponseWriter& w, const Session& session, const PageTemplates& set,
                const Pagedata& data) {
  SaveSession(ctx, w, session);
  RenderPage(w, set, data);
}

// Plain decimal notation without an exponent: fixed(4.52, 3) gives "4.520". snprintf cuts the text
// to the buffer, so a very long number cannot write past it.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

double epochSeconds(JobTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::string timeText(JobTime t) {
  return FormatJobTime(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(t.time_since_epoch())));
}

// One chart's points, oldest first, as the history page's script reads them. A probe series adds
// its spread (the lowest and highest probe, "lo" and "hi") and its loss in percent ("l"); a
// degraded result is marked in "d" with what it crossed.
struct Points {
  // Comma-separated array bodies without their brackets. Entry i of each one belongs to the same
  // result, so add() must append exactly one entry to all eight. addPeriod() appends to the first
  // four only, so one object must not mix the two calls.
  std::string t, v, f, r, lo, hi, l, d;
  std::vector<double> values, losses;
  // count includes the failures. series counts the results with a loss figure and degraded the
  // marked ones; when they are zero, json() leaves their arrays out.
  std::size_t count = 0, failures = 0, series = 0, degraded = 0;
  int decimals = 6;  // of the values written

  // A success of 4.52 at second 1000 followed by a failure "timeout" at 1060 gives t
  // "1000.000,1060.000", v "4.520000,null", f "null,0" and r "null,"timeout"" with the default
  // decimals. An absent value is what makes an entry a failure here. `scale` applies to the
  // spread, as `value` comes already divided.
  void add(JobTime at, std::optional<double> value, const std::string& reason, const IndexedJob& job, double scale) {
    // Empty for the first entry only, which is why count may go up only after all the strings have
    // been extended.
    const char* sep = count ? "," : "";
    auto number = [&](double x) { return fixed(x, decimals); };
    t += sep + fixed(epochSeconds(at), 3);
    v += sep + (value ? number(*value) : std::string("null"));
    f += sep + std::string(value ? "null" : "0");
    r += sep;
    if (value) r += "null"; else json::AppendQuoted(r, reason);
    // Negative figures stand for "not recorded". The spread needs both ends and a value to
    // surround, otherwise lo and hi get null to keep their place.
    const bool spread = value && job.minMs >= 0 && job.maxMs >= 0;
    lo += sep + (spread ? number(job.minMs / scale) : std::string("null"));
    hi += sep + (spread ? number(job.maxMs / scale) : std::string("null"));
    l += sep + (job.lossPercent >= 0 ? fixed(job.lossPercent, 3) : std::string("null"));
    d += sep;
    if (value && !job.degraded.empty()) {
      json::AppendQuoted(d, job.degraded);
      ++degraded;
    } else {
      d += "null";
    }
    ++count;
    if (value) values.push_back(*value); else ++failures;
    // Independent of the value: a failed result with a loss figure still enters the loss row of
    // the table.
    if (job.lossPercent >= 0) {
      losses.push_back(job.lossPercent);
      ++series;
    }
  }
  // One period of a roll-up tier: its median, and a failure mark when any of its tests failed.
  void addPeriod(JobTime at, std::optional<double> median, const RollupSummary& s) {
    const char* sep = count ? "," : "";
    t += sep + fixed(epochSeconds(at), 3);
    v += sep + (median ? fixed(*median, 6) : std::string("null"));
    // Unlike in add(), a period can have a median and a failure mark at once, because some of its
    // tests may pass while others fail: 2 failures among 60 tests read "2 of 60 tests failed".
    f += sep + std::string(s.failures ? "0" : "null");
    r += sep;
    if (s.failures) json::AppendQuoted(r, failedText(s)); else r += "null";
    ++count;
  }
  static std::string failedText(const RollupSummary& s) {
    return std::to_string(s.failures) + " of " + std::to_string(s.count) + " tests failed";
  }
  std::string json() const {
    // No results give an empty string, not an object with empty arrays.
    if (!count) return std::string();
    std::string out = "{\"t\":[" + t + "],\"v\":[" + v + "],\"f\":[" + f + "],\"r\":[" + r + "]";
    // A single result with a loss figure brings in all three arrays; results without one hold null
    // there.
    if (series) out += ",\"lo\":[" + lo + "],\"hi\":[" + hi + "],\"l\":[" + l + "]";
    if (degraded) out += ",\"d\":[" + d + "]";
    return out + "}";
  }
};

HistoryStats statsOf(const std::string& name, const std::vector<double>& values, std::size_t count,
                     std::size_t failures, int decimals) {
  // The dashes remain when SpreadOf gives nothing. `count` covers failures as well, while `values`
  // holds the measured ones, so the two sizes may differ.
  HistoryStats s{name, std::to_string(count), std::to_string(failures), "–", "–", "–", "–"};
  if (std::optional<Spread> sp = SpreadOf(values)) {
    auto text = [decimals](double v) { return Significant(v, 3, decimals); };
    s.Min = text(sp->min);
    s.Median = text(sp->median);
    s.P95 = text(sp->p95);
    s.Max = text(sp->max);
  }
  return s;
}

struct RangeRow {
  const char* name;
  const char* label;
  std::optional<std::chrono::seconds> span;
};
// The order is the order of the links on the page, and HistoryPage takes the row at index 1 as its
// default, so inserting a row before "day" changes that default. No span means no lower bound in
// time.
constexpr RangeRow kRanges[] = {
    {"hour", "Last hour", std::chrono::hours(1)},
    {"day", "Last day", std::chrono::hours(24)},
    {"week", "Last week", std::chrono::hours(24 * 7)},
    {"year", "Last year", std::chrono::hours(24 * 365)},
    {"all", "All", std::nullopt},
};

// The export filter of a target: the destination as the records write it (an agent's address
// for ping and connect, its ID for speed).
std::string exportQuery(const ResultTarget& t, const std::vector<Agent>& agents, std::optional<JobTime> since) {
  std::string destination = t.host;
  if (!t.agent.empty()) {
    const Agent* a = FindAgent(agents, t.agent);
    // The condition groups as (speed or agent not found). A ping to agent 2 filters by that
    // agent's FQDN, a speed test by "2", and an agent no longer in the list falls back to its ID.
    destination = t.kind == JobKind::kSpeed || !a ? t.agent : a->FQDN;
  }
  std::string q = "?type=" + std::string(KindName(t.kind)) + "&source=" + http::PercentEncode(t.source) +
                  "&destination=" + http::PercentEncode(destination) + "&limit=1000";
  // Whole seconds, with the fraction dropped: for times after 1970 the export may start up to a
  // second before the page's window, never after it.
  if (since) q += "&since=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since->time_since_epoch()).count());
  return q;
}

std::string significant(std::optional<double> v, double scale) {
  return v ? Significant(*v / scale, 3, 6) : std::string("–");
}

// The series of the roll-ups that are `target` by its rule (a renamed agent gives a second one).
std::vector<RollupSeriesInfo> seriesOf(const RollupStore& rollups, const ResultTarget& target,
                                       const std::vector<Agent>& agents) {
  std::vector<RollupSeriesInfo> out;
  // The stored source, destination and port go through TargetOf, the same rule that the raw
  // results are matched with below, so both paths agree on what belongs to a target.
  for (RollupSeriesInfo& s : rollups.Series()) {
    if (s.series.kind == target.kind &&
        TargetOf(s.series.kind, JobPair{s.series.source, s.series.destination}, s.series.port, agents) == target)
      out.push_back(std::move(s));
  }
  return out;
}

// Fills the chart, the table and the failures from one tier over [from, now].
void fillFromTier(HistoryPagedata& data, const RollupStore& rollups, const std::vector<RollupSeriesInfo>& series,
                  RollupTier tier, JobTime from, JobTime now, JobKind kind) {
  // The period that holds `from` is taken whole.
  const auto period = std::chrono::duration_cast<std::chrono::microseconds>(TierPeriod(tier));
  // Rounds down to a multiple of the period since the epoch. With 60 s, 125 s becomes 120 s. The
  // added period keeps the remainder positive for times before the epoch, where C++ gives a
  // negative one: -5 s becomes -60 s, not 0.
  from = JobTime(from.time_since_epoch() - (from.time_since_epoch() % period + period) % period);
  // Keyed by start, so periods of several series that begin together merge into one point, and the
  // iteration below runs oldest first as Points needs.
  std::map<JobTime, RollupSummary> periods;
  for (const RollupSeriesInfo& s : series)
    for (RollupPoint& p : rollups.Read(s.id, tier, from, now + std::chrono::microseconds(1)))
      periods[p.start].Merge(p.summary);
  RollupSummary total;
  for (const auto& [start, s] : periods) total.Merge(s);
  data.RangeLabel += " (" + std::string(TierName(tier)) + " roll-up)";
  // The range label has its roll-up suffix by now, so an empty window still names the tier that
  // was read.
  if (!total.count) return;
  Unit unit{"ms", 1};
  // Chosen from the largest value of the whole window so that all periods share one scale. Without
  // values the 0 selects the smallest unit.
  if (kind == JobKind::kSpeed) unit = ThroughputUnit(total.valued ? total.max : 0);
  data.Unit = unit.name;
  Points points;
  for (const auto& [start, s] : periods) {
    std::optional<double> median = s.Quantile(0.5);
    if (median) median = *median / unit.scale;
    points.addPeriod(start, median, s);
    if (s.failures) data.Failures.push_back({timeText(start), Points::failedText(s) + " in this " +
                                                                   std::string(TierName(tier)) + " period"});
  }
  // The list was built oldest first. It must be turned around before the cut, or the oldest
  // failures would be the ones kept.
  std::reverse(data.Failures.begin(), data.Failures.end());
  if (data.Failures.size() > kShownFailures) data.Failures.resize(kShownFailures);
  const double minValue = total.valued ? static_cast<double>(total.min) : 0;
  const double maxValue = total.valued ? static_cast<double>(total.max) : 0;
  data.Stats.push_back(HistoryStats{data.ChartTitle + " (" + data.Unit + ")", std::to_string(total.count),
                                    std::to_string(total.failures),
                                    total.valued ? significant(minValue, unit.scale) : "–",
                                    significant(total.Quantile(0.5), unit.scale),
                                    significant(total.Quantile(0.95), unit.scale),
                                    total.valued ? significant(maxValue, unit.scale) : "–"});
  data.Points = points.json();
  data.From = fixed(epochSeconds(from), 3);
  data.To = fixed(epochSeconds(now), 3);
}

}  // namespace

void GridPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session;
  PageTemplates set;
  GridPagedata data;
  if (!beginListPage(ctx, w, r, Page::Grid, session, set, data)) return;
  data.Grids = BuildGrids(ctx.index.Latest(), ctx.index.Pairs(), ctx.config.Agents(), ctx.schedules.Snapshot(),
                          ToJobTime(ctx.Now()));
  finishPage(ctx, w, session, set, data);
}

void HistoryPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  const JobIndex& index = ctx.index;
  Session session;
  PageTemplates set;
  HistoryPagedata data;
  if (!beginListPage(ctx, w, r, Page::History, session, set, data)) return;

  const ResultTarget target = TargetFromQuery(r);
  const std::vector<Agent> agents = ctx.config.Agents();
  const std::string range = QueryValue(r, "range");
  // An absent or unknown "range" in the query leaves this at "day".
  const RangeRow* chosen = &kRanges[1];
  for (const RangeRow& row : kRanges) {
    if (range == row.name) chosen = &row;
  }
  for (const RangeRow& row : kRanges) {
    // Comparing addresses works because `chosen` points into the same table; exactly one row is
    // marked as current.
    data.Ranges.push_back({row.name, row.label, &row == chosen, HistoryLink(target) + "&range=" + row.name});
  }
  data.RangeLabel = chosen->label;
  // A history needs a test type, a source and a destination, given either as an agent or as a
  // host. Otherwise the page is rendered with just the range links.
  data.Chosen = target.kind != JobKind::kOther && !target.source.empty() && (!target.agent.empty() || !target.host.empty());
  if (data.Chosen) {
    data.Type = std::string(KindName(target.kind));
    data.Source = SourceText(target, agents);
    data.Destination = DestinationText(target, agents);
    data.Pageinfo.PageTitle = "History: " + data.Type + " from " + data.Source + " to " + data.Destination;
    const JobTime now = ToJobTime(ctx.Now());
    JobFilter filter;
    filter.type = data.Type;
    filter.source = target.source;
    if (chosen->span) filter.since = now - *chosen->span;
    const std::string query = exportQuery(target, agents, filter.since);
    data.CSVLink = "/rest/v1/jobs.csv" + query + (target.kind == JobKind::kSpeed ? "" : "&columns=all");
    data.JSONLink = "/rest/v1/jobs" + query;
    // A window past the job files' retention reads the finest roll-up tier that covers it ("All"
    // starts at the target's first result).
    const std::vector<RollupSeriesInfo> series = seriesOf(ctx.rollups, target, agents);
    // For a range with a span this is its start. For "All" it becomes the earliest first result
    // among the series, and stays empty when there are none, in which case the source below is
    // kRaw.
    std::optional<JobTime> from = filter.since;
    for (const RollupSeriesInfo& s : series)
      if (!chosen->span) from = from ? std::min(*from, s.first) : s.first;
    HistorySource source = from ? FinestSourceCovering(*from, now, ctx.retention) : HistorySource::kRaw;
    // The index holds only the recent job files: a window reaching before them reads a tier.
    if (source == HistorySource::kRaw && from && !index.Covers(filter.since))
      source = FinestTierCovering(*from, now, ctx.retention);
    // When the roll-ups are not open, a window that asks for a tier falls through to the stored
    // jobs instead.
    if (source != HistorySource::kRaw && ctx.rollups.IsOpen()) {
      data.ChartTitle = target.kind == JobKind::kSpeed ? "Throughput"
                        : target.kind == JobKind::kConnect ? "Connect time" : "Round-trip time";
      const RollupTier tier = source == HistorySource::kMinute ? RollupTier::kMinute
                              : source == HistorySource::kHour ? RollupTier::kHour : RollupTier::kDay;
      // The exports of what the page shows: the same tier's periods.
      const std::string code = tier == RollupTier::kMinute ? "1m" : tier == RollupTier::kHour ? "1h" : "1d";
      data.CSVLink = "/rest/v1/rollups.csv" + query + "&tier=" + code;
      data.JSONLink = "/rest/v1/rollups" + query + "&tier=" + code;
      // `from` holds a value here, since an empty one leaves the source at kRaw. `series` may hold
      // several entries, which are merged.
      fillFromTier(data, ctx.rollups, series, tier, *from, now, target.kind);
      finishPage(ctx, w, session, set, data);
      return;
    }
    // From the index when it covers the window, else (no roll-ups to read) from the files.
    JobSelection jobs = SelectStored(index, ctx.store, filter, 0, std::numeric_limits<std::size_t>::max());
    const std::vector<JobPair> pairs = index.Pairs();
    // Points into `jobs`, which must outlive this list and keep its elements in place. The
    // selection comes newest first, hence the reverse walk.
    std::vector<const IndexedJob*> shown;  // oldest first
    for (auto it = jobs.jobs.rbegin(); it != jobs.jobs.rend(); ++it) {
      const IndexedJob& j = *it;
      // Results still open or without a time are left out; the code below dereferences `updated`
      // unchecked and relies on this.
      if (!j.updated || (j.outcome != JobOutcome::kSuccess && j.outcome != JobOutcome::kFailed)) continue;
      // The filter takes the source; the destination (and port) is the target's own rule.
      if (TargetOf(j.kind, pairs[j.pair], j.port, agents) == target) shown.push_back(&j);
    }
    // Throughput in one unit for the table and the chart, chosen by the largest value.
    Unit unit{"ms", 1};
    data.ChartTitle = target.kind == JobKind::kConnect ? "Connect time" : "Round-trip time";
    if (target.kind == JobKind::kSpeed) {
      // Starting at 0 keeps negative, unrecorded rates from counting. With a top of 2.41e9 the
      // unit is Gbps, and a result of 938e6 is then charted as 0.938.
      double top = 0;
      for (const IndexedJob* j : shown) top = std::max(top, j->bitsPerSecond);
      unit = ThroughputUnit(top);
      data.ChartTitle = "Throughput";
    }
    data.Unit = unit.name;
    Points points;
    // No time shows a digit finer than the coarsest clock among the results shown.
    if (target.kind != JobKind::kSpeed) {
      // With clock steps of 1 µs and 1000 µs among the results, 1000 decides for all of them. A
      // step of 0 is unknown and does not take part; if no step is known, the six decimals stay.
      std::int32_t step = 0;
      for (const IndexedJob* j : shown) step = std::max(step, j->resolutionUs);
      if (step > 0) points.decimals = MillisDecimals(step);
    }
    for (const IndexedJob* j : shown) {
      const bool ok = j->outcome == JobOutcome::kSuccess;
      const double value = target.kind == JobKind::kSpeed ? j->bitsPerSecond : j->rttMs;
      points.add(*j->updated, ok && value >= 0 ? std::optional(value / unit.scale) : std::nullopt, j->reason, *j,
                 unit.scale);
      // Collects all failures first; the cut to the newest ones comes after the loop.
      if (!ok) data.Failures.push_back({timeText(*j->updated), j->reason.empty() ? "no reason recorded" : j->reason});
      if (const std::string flag = CpuBoundText(j->cpuBound); ok && !flag.empty() && value >= 0)
        data.CpuBound.push_back({timeText(*j->updated), ThroughputText(value), flag});
    }
    // Must run before the list is cut: with 30 CPU-bound results of 40 the note says "30 of 40",
    // while 20 are listed.
    if (!data.CpuBound.empty())
      data.CpuBoundNote = std::to_string(data.CpuBound.size()) + " of " + std::to_string(points.count) +
                          " results were CPU-bound: an agent's busiest thread used more than 90 % of a core, so the "
                          "rate is what its CPU carried, not the link's; more parallel streams measure past it.";
    std::reverse(data.CpuBound.begin(), data.CpuBound.end());
    if (data.CpuBound.size() > kShownFailures) data.CpuBound.resize(kShownFailures);
    std::reverse(data.Failures.begin(), data.Failures.end());
    if (data.Failures.size() > kShownFailures) data.Failures.resize(kShownFailures);
    if (points.count) {
      // Times use the decimals found from the clock steps, so table and chart claim the same
      // precision.
      data.Stats.push_back(statsOf(data.ChartTitle + " (" + data.Unit + ")", points.values, points.count,
                                   points.failures, target.kind == JobKind::kSpeed ? 6 : points.decimals));
      // Counts only the results that carry a loss figure. The zero is passed as failures because a
      // loss figure has no failed state of its own.
      if (points.series) data.Stats.push_back(statsOf("Loss (%)", points.losses, points.series, 0, 1));
      if (points.degraded) data.Degraded = std::to_string(points.degraded);
      data.Points = points.json();
      // The time axis spans the chosen range up to now; "All" starts at the first result.
      const JobTime from = chosen->span ? now - *chosen->span : std::min(*shown.front()->updated, now - std::chrono::hours(1));
      // Text in seconds with three decimals, the same form as the "t" entries of the chart.
      data.From = fixed(epochSeconds(from), 3);
      data.To = fixed(epochSeconds(now), 3);
    }
  }
  finishPage(ctx, w, session, set, data);
}

}  // namespace pv::server
