// Roll-up exports: the series a query names, the tier that covers its window, JSON and CSV.
#include "server/api/rollup_exports.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/json/json.h"
#include "server/api/job_exports.h"

namespace pv::server {
namespace {

struct Row {
  const RollupSeriesInfo* series;
  RollupPoint point;
};

struct Answer {
  ExportQuery query;
  RollupTier tier = RollupTier::kMinute;
  std::size_t total = 0;
  std::vector<RollupSeriesInfo> series;
  std::vector<Row> rows;  // the asked-for slice, newest first
};

// A figure in its shortest exact form; min and max are kept as floats, so written as floats.
template <class T>
std::string number(std::optional<T> v) {
  if (!v || !std::isfinite(*v)) return "";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v);
  return ec == std::errc() ? std::string(buf, end) : "";
}

// A median or p95 read from the histogram: four significant digits, as many as its 1 % error allows.
std::string estimate(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g", *v);
  return buf;
}

std::string tierCode(RollupTier t) { return t == RollupTier::kMinute ? "1m" : t == RollupTier::kHour ? "1h" : "1d"; }

std::string timeText(JobTime t) {
  return FormatJobTime(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(t.time_since_epoch())));
}

bool names(const std::string& wanted, const std::string& text) {
  return wanted.empty() || text == wanted || LeadingID(text) == wanted;
}

// The answer to a request, or false after answering its error.
bool answerFor(ServerContext& ctx, http::ResponseWriter& w, const http::Request& r, Answer& a) {
  Result<ExportQuery> q = ReadExportQuery(r);
  if (!q.ok()) {
    http::Error(w, q.message(), 400);
    return false;
  }
  a.query = std::move(*q);
  const JobFilter& f = a.query.filter;
  const JobTime now = ToJobTime(ctx.Now());
  for (RollupSeriesInfo& s : ctx.rollups.Series()) {
    if ((f.type.empty() || KindName(s.series.kind) == f.type) && names(f.source, s.series.source) &&
        names(f.destination, s.series.destination))
      a.series.push_back(std::move(s));
  }
  JobTime from = f.since.value_or(now);
  if (!f.since)
    for (const RollupSeriesInfo& s : a.series) from = std::min(from, s.first);
  const std::optional<std::string> tier = QueryParam(r, "tier");
  if (tier && *tier != "1m" && *tier != "1h" && *tier != "1d") {
    http::Error(w, "tier must be 1m, 1h or 1d", 400);
    return false;
  }
  if (tier) {
    a.tier = *tier == "1m" ? RollupTier::kMinute : *tier == "1h" ? RollupTier::kHour : RollupTier::kDay;
  } else {
    const HistorySource source = FinestSourceCovering(from, now, ctx.retention);
    a.tier = source == HistorySource::kDay ? RollupTier::kDay
             : source == HistorySource::kHour ? RollupTier::kHour : RollupTier::kMinute;
  }
  const JobTime until = f.until.value_or(now + std::chrono::microseconds(1));
  std::vector<Row> rows;
  for (const RollupSeriesInfo& s : a.series)
    for (RollupPoint& p : ctx.rollups.Read(s.id, a.tier, from, until)) rows.push_back({&s, std::move(p)});
  std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
    return x.point.start != y.point.start ? x.point.start > y.point.start : x.series->id < y.series->id;
  });
  a.total = rows.size();
  const std::size_t begin = std::min(a.query.offset, rows.size());
  const std::size_t end = begin + std::min(a.query.limit, rows.size() - begin);
  a.rows.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(begin)),
                std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
  w.header().set("X-Total-Count", std::to_string(a.total));
  w.header().set("Cache-Control", "no-store");
  return true;
}

// The figures of a row in column order after the tier: start, count, failures, unit, min,
// median, p95, max, loss.
std::vector<std::string> figures(const Row& row) {
  const RollupSummary& s = row.point.summary;
  const bool valued = s.valued > 0;
  return {timeText(row.point.start),
          std::to_string(s.count),
          std::to_string(s.failures),
          row.series->series.kind == JobKind::kSpeed ? "bps" : "ms",
          number(valued ? std::optional<float>(s.min) : std::nullopt),
          estimate(s.Quantile(0.5)),
          estimate(s.Quantile(0.95)),
          number(valued ? std::optional<float>(s.max) : std::nullopt),
          number(s.LossPercent())};
}

}  // namespace

http::Handler RollupsCSV(ServerContext& ctx) {
  return [&ctx](http::ResponseWriter& w, http::Request& r) {
    Answer a;
    if (!answerFor(ctx, w, r, a)) return;
    std::string out = std::string(kRollupsCSVHeader) + "\r\n";
    for (const Row& row : a.rows) {
      const RollupSeries& s = row.series->series;
      out += std::string(KindName(s.kind)) + "," + CSVField(s.source) + "," + CSVField(s.destination) + "," +
             CSVField(s.port) + "," + tierCode(a.tier);
      for (const std::string& v : figures(row)) out += "," + v;
      out += "\r\n";
    }
    w.header().set("Content-Type", "text/csv; charset=utf-8");
    w.header().set("Content-Disposition", "attachment; filename=\"rollups.csv\"");
    w.write(out);
  };
}

http::Handler RollupsJSON(ServerContext& ctx) {
  return [&ctx](http::ResponseWriter& w, http::Request& r) {
    Answer a;
    if (!answerFor(ctx, w, r, a)) return;
    std::string out = "{\"total\":" + std::to_string(a.total) + ",\"offset\":" + std::to_string(a.query.offset) +
                      ",\"limit\":" + std::to_string(a.query.limit) + ",\"tier\":\"" + tierCode(a.tier) +
                      "\",\"periods\":[";
    static constexpr const char* kNames[] = {"Start", "Count", "Failures", "Unit", "Min", "Median", "P95", "Max", "Loss"};
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
      const RollupSeries& s = a.rows[i].series->series;
      out += i ? ",{" : "{";
      out += "\"Type\":\"" + std::string(KindName(s.kind)) + "\",\"Source\":";
      json::AppendQuoted(out, s.source);
      out += ",\"Destination\":";
      json::AppendQuoted(out, s.destination);
      out += ",\"Port\":";
      json::AppendQuoted(out, s.port);
      out += ",\"Tier\":\"" + tierCode(a.tier) + "\"";
      const std::vector<std::string> v = figures(a.rows[i]);
      for (std::size_t k = 0; k < v.size(); ++k) {
        out += ",\"" + std::string(kNames[k]) + "\":";
        if (k == 0 || k == 3) json::AppendQuoted(out, v[k]);
        else out += v[k].empty() ? "null" : v[k];
      }
      out += "}";
    }
    out += "]}";
    w.header().set("Content-Type", "application/json");
    w.write(out);
  };
}

}  // namespace pv::server
