// Job exports: the query of a listing, the JSON and CSV answers, and the Prometheus text.
#include "server/api/job_exports.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "common/json/json.h"
#include "server/jobs/job_files.h"
#include "server/jobs/stored_selection.h"

namespace pv::server {
namespace {

// A time parameter: RFC 3339, or whole seconds since the epoch. A "+" of an offset that was not
// percent-encoded arrives as a space and is read as "+".
std::optional<JobTime> readTime(std::string text) {
  // Only the first space is replaced: "2026-12-18T11:00:00 01:00" becomes
  // "2026-12-18T11:00:00+01:00". A text with a further space still reaches both parsers below and
  // has to pass one of them.
  if (const std::size_t space = text.find(' '); space != std::string::npos) text[space] = '+';
  if (std::optional<JobTime> t = ParseJobTime(text)) return t;
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must take up the whole text, so "12x" is refused because parsing stops before the
  // end. A leading minus is accepted and means a time before 1970.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return JobTime(std::chrono::seconds(seconds));
}

// Reads a whole number between `low` and `high`, both inclusive. Only an absent parameter gets
// `fallback`; a present one that is empty, malformed, too large for the type or out of range is an
// error, never clamped. The unsigned type makes from_chars refuse "-1".
Result<std::size_t> readCount(const http::Request& r, const char* name, std::size_t fallback, std::size_t low,
                              std::size_t high) {
  const std::optional<std::string> given = QueryParam(r, name);
  if (!given) return fallback;
  const std::string& text = *given;
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < low || v > high) {
    return Error{std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high),
                 ErrorKind::kInvalid};
  }
  return v;
}

// The envelope of the JSON listing. JobsJSON encodes it with `jobs` empty and splices the records
// in itself.
struct JobsAnswer {
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<JobInfo> jobs;
};
// The unused pointer parameter only selects this overload by type. `jobs` has to remain the last
// field, because JobsJSON cuts the encoded text at its tail.
constexpr auto jsonFields(const JobsAnswer*) {
  using S = JobsAnswer;
  return std::make_tuple(json::field("total", &S::total), json::field("offset", &S::offset),
                         json::field("limit", &S::limit), json::field("jobs", &S::jobs));
}

// The selection a request asks for, or false after answering its error.
bool selectFor(http::ResponseWriter& w, const http::Request& r, const JobIndex& index, const KVStore& store,
               ExportQuery& query, JobSelection& selection) {
  // On an error the answer is already written here, so a handler that gets false must return
  // without writing anything more.
  Result<ExportQuery> q = ReadExportQuery(r);
  if (!q.ok()) {
    http::Error(w, q.message(), 400);
    return false;
  }
  query = std::move(*q);
  // A window reaching before what the index holds is read from the files, so that no job is left out.
  selection = SelectStored(index, store, query.filter, query.offset, query.limit);
  // The total counts every job that matches the filter, not the page: two matches with limit=1
  // still give 2, which lets a client work out how many pages there are.
  w.header().set("X-Total-Count", std::to_string(selection.total));
  w.header().set("Cache-Control", "no-store");
  return true;
}

// A sample value: integers without a fraction, others in their shortest exact form.
std::string number(double v) {
  // Whole values take this branch because the shortest form of 1000000 would be "1e+06". The 1e15
  // bound also keeps the cast to long long in range, and the finite check keeps infinities and NaN
  // away from it.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

// A label value with backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text) {
  // Each input character is looked at once, so a backslash added by an escape is not escaped
  // again: far "x" becomes far \"x\".
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Opens a metric family. The text format wants these two lines once per name and ahead of its
// samples, so callers write all samples of one family before opening the next. It declares a
// gauge, so a counter can't use it.
void family(std::string& out, std::string_view name, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" gauge\n");
}

}  // namespace

// Checks the parameters one after another and returns the first error, so a request with several
// bad values learns of one at a time. Source and destination are taken as given, without a check.
Result<ExportQuery> ReadExportQuery(const http::Request& r) {
  ExportQuery q;
  q.filter.type = QueryValue(r, "type");
  if (!q.filter.type.empty() && q.filter.type != "ping" && q.filter.type != "connect" && q.filter.type != "speed")
    return Error{"type must be ping, connect or speed", ErrorKind::kInvalid};
  q.filter.source = QueryValue(r, "source");
  q.filter.destination = QueryValue(r, "destination");
  // Each name is paired with a pointer to its filter member, so both bounds share one parser and
  // one error text. An empty value leaves the bound unset.
  for (auto [name, slot] : {std::pair{"since", &q.filter.since}, std::pair{"until", &q.filter.until}}) {
    const std::string text = QueryValue(r, name);
    if (text.empty()) continue;
    *slot = readTime(text);
    if (!*slot)
      return Error{std::string(name) + " must be an RFC 3339 time or seconds since 1970", ErrorKind::kInvalid};
  }
  // The offset has no upper limit of its own, so a page starting beyond the last match is not
  // refused here, while a limit of 0 or above kExportMaxLimit is.
  Result<std::size_t> offset = readCount(r, "offset", 0, 0, SIZE_MAX);
  if (!offset.ok()) return offset.error();
  Result<std::size_t> limit = readCount(r, "limit", kExportDefaultLimit, 1, kExportMaxLimit);
  if (!limit.ok()) return limit.error();
  q.offset = *offset;
  q.limit = *limit;
  const std::string columns = QueryValue(r, "columns");
  if (!columns.empty() && columns != "all") return Error{"columns must be all", ErrorKind::kInvalid};
  q.allColumns = columns == "all";
  return q;
}

// The apostrophe goes in before the quoting is decided, so it ends up inside the quotes: -cmd,x
// becomes "'-cmd,x". The other way round, the field would no longer begin with its quote and its
// comma would split the cell.
std::string CSVField(std::string_view text) {
  std::string field;
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                        text[0] == '\r'))
    field = "'";
  field.append(text);
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Each stream's rate, ";" between them, so that the cell needs no quotes.
std::string streamRates(const JobInfo& j) {
  std::string out;
  for (std::int64_t r : StreamRates(j)) out += (out.empty() ? "" : ";") + std::to_string(r);
  return out;
}

}  // namespace

// Cells are placed by position alone, so their order must match kJobsCSVHeader,
// kJobsCSVMoreColumns and kJobsCSVStreamColumns, and both flags must be the ones the header line
// was built with. Adding a column means changing the constant and the list here together.
std::string JobCSVLine(const JobInfo& j, bool allColumns, bool withStreams) {
  // An absent measurement becomes an empty cell, which keeps it apart from a measured 0. Whole
  // values are rounded to the nearest integer; the others keep their fraction, as 0.0765 does.
  auto value = [](std::optional<double> v, bool whole) {
    if (!v) return std::string();
    return whole ? std::to_string(std::llround(*v)) : number(*v);
  };
  // Durations such as "N/A" are not all digits and give an empty cell, so the column holds only
  // numbers.
  const bool digits = !j.Duration.empty() && j.Duration.find_first_not_of("0123456789") == std::string::npos;
  std::vector<std::string> fields = {
      j.ID, j.Type, j.State, j.Source, j.Destination, RecordedPort(j.Port), digits ? j.Duration : "",
      value(RttMilliseconds(j.RTT), false), value(SpeedBitsPerSecond(j.Speed), true), value(SizeBytes(j.Size), true),
      j.Status, j.Updated == kZeroJobTime ? "" : j.Updated, j.Reason};
  if (allColumns) {
    // The step is recorded as text with its unit; "1 µs" goes out as 1, the unit being in the
    // column's name.
    const std::optional<std::int32_t> step = ResolutionMicros(j.Resolution);
    fields.insert(fields.end(), {j.Degraded, j.Count, j.Interval, j.Sent, j.Received, j.Loss, j.Min, j.Avg, j.Max,
                                 j.Mdev, j.RTTs, j.Clock, step ? std::to_string(*step) : "", j.ConnectUs, j.Failures});
  }
  if (withStreams)
    fields.insert(fields.end(), {j.Streams, streamRates(j), j.FetchProcessUs, j.FetchThreadUs, j.FetchWallUs,
                                 j.SendProcessUs, j.SendThreadUs, j.SendWallUs, j.CPUBound});
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    line += CSVField(fields[i]);
  }
  return line + "\r\n";
}

// Keeps the selection's order. Since unreadable jobs are skipped, the result can be shorter than
// the selection, and shorter than the total already sent in the header suggests.
std::vector<JobInfo> ReadSelection(const KVStore& store, const JobSelection& selection) {
  std::vector<JobInfo> jobs;
  jobs.reserve(selection.jobs.size());
  for (const IndexedJob& j : selection.jobs) {
    Result<std::string> content = store.Read(j.key);
    if (!content.ok()) continue;
    JobInfo job;
    (void)DecodeJobInfo(*content, job);
    // The ID comes from the storage key, whatever the record itself says: key "1/a" gives "1_a".
    job.ID = JobIDFromKey(j.key);
    // A record without a time gets the zero stamp, which JobCSVLine in turn shows as an empty
    // cell.
    if (job.Updated.empty()) job.Updated = kZeroJobTime;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// The handler holds references to the index and the store, so both must outlive it. The same goes
// for JobsCSV.
http::Handler JobsJSON(const JobIndex& index, const KVStore& store) {
  return [&index, &store](http::ResponseWriter& w, http::Request& r) {
    ExportQuery query;
    JobSelection selection;
    if (!selectFor(w, r, index, store, query, selection)) return;
    // Each record in its file form, so that members a job does not use are left out as its file does.
    const std::string head = json::Encode(JobsAnswer{static_cast<std::int64_t>(selection.total),
                                                     static_cast<std::int64_t>(query.offset),
                                                     static_cast<std::int64_t>(query.limit), {}});
    // The envelope is encoded with no jobs, so its text ends in "jobs":[]} and cutting three
    // characters leaves it right after the colon, ready for the array built below.
    std::string out = head.substr(0, head.size() - 3);  // without "[]}"
    out += '[';
    for (const JobInfo& j : ReadSelection(store, selection)) {
      // The text ends in "[" only before the first record, as every encoded record ends in "}", so
      // this needs no separate counter.
      if (out.back() != '[') out += ',';
      out += EncodeJobInfo(j);
    }
    out += "]}";
    w.header().set("Content-Type", "application/json");
    w.write(out);
  };
}

http::Handler JobsCSV(const JobIndex& index, const KVStore& store) {
  return [&index, &store](http::ResponseWriter& w, http::Request& r) {
    ExportQuery query;
    JobSelection selection;
    if (!selectFor(w, r, index, store, query, selection)) return;
    const std::vector<JobInfo> jobs = ReadSelection(store, selection);
    // Decided over the jobs of this page, before the header is written, because every line of the
    // file must have the same number of cells. Two pages of one listing can therefore differ in
    // their columns.
    const bool withStreams = std::any_of(jobs.begin(), jobs.end(), [](const JobInfo& j) { return !j.Streams.empty(); });
    std::string out = std::string(kJobsCSVHeader);
    // kJobsCSVMoreColumns has no leading comma, so one is added here; kJobsCSVStreamColumns begins
    // with its own.
    if (query.allColumns) out += "," + std::string(kJobsCSVMoreColumns);
    if (withStreams) out += std::string(kJobsCSVStreamColumns);
    out += "\r\n";
    for (const JobInfo& j : jobs) out += JobCSVLine(j, query.allColumns, withStreams);
    w.header().set("Content-Type", "text/csv; charset=utf-8");
    w.header().set("Content-Disposition", "attachment; filename=\"jobs.csv\"");
    w.write(out);
  };
}

// Takes the time as a parameter so that the ages depend on nothing but the index and `now`.
// Stored-job counts come first, then the figures of the latest results.
std::string MetricsText(const JobIndex& index, JobTime now) {
  std::string out;
  family(out, "pathvane_jobs", "Stored jobs by type and status (status none: no result yet).");
  // Indexed by the numeric job kind, then by the numeric outcome. Combinations without jobs are
  // left out instead of written as 0.
  const std::vector<std::vector<std::size_t>> counts = index.Counts();
  for (int k = 0; k < 4; ++k) {
    for (int o = 0; o < 4; ++o) {
      if (counts[k][o] == 0) continue;
      out.append("pathvane_jobs{type=\"")
          .append(KindName(static_cast<JobKind>(k)))
          .append("\",status=\"")
          .append(OutcomeName(static_cast<JobOutcome>(o)))
          .append("\"} ")
          .append(std::to_string(counts[k][o]))
          .append("\n");
    }
  }

  family(out, "pathvane_jobs_degraded",
         "Stored jobs of schedules whose result crossed one of its thresholds, by type.");
  const std::vector<std::size_t> degraded = index.DegradedCounts();
  for (int k = 0; k < 4; ++k) {
    if (degraded[k] == 0) continue;
    out.append("pathvane_jobs_degraded{type=\"")
        .append(KindName(static_cast<JobKind>(k)))
        .append("\"} ")
        .append(std::to_string(degraded[k]))
        .append("\n");
  }

  // Each entry names its pair by position in `pairs`, which `labels` resolves to source and
  // destination.
  const std::vector<PairLatest> latest = index.Latest();
  const std::vector<JobPair> pairs = index.Pairs();
  // The port label appears only when there is a port. The text ends with the blank that separates
  // the labels from the value.
  auto labels = [&](const PairLatest& l) {
    const JobPair& p = pairs[l.pair];
    return "{type=\"" + std::string(KindName(l.kind)) + "\",source=\"" + labelValue(p.source) +
           "\",destination=\"" + labelValue(p.destination) + "\"" +
           (l.port.empty() ? std::string() : ",port=\"" + l.port + "\"") + "} ";
  };
  using Sample = std::function<std::optional<double>(const PairLatest&)>;
  // Each entry gives a name, a help text and a function that returns the sample, or nothing when
  // the pair has no such figure. `success` is the latest successful job and `latest` the latest
  // result of any outcome, so a pair whose last ping failed still reports its earlier round-trip
  // time beside a success of 0.
  const std::tuple<const char*, const char*, Sample> families[] = {
      {"pathvane_latest_rtt_seconds", "Round-trip time of the latest successful job of each pair.",
       [](const PairLatest& l) -> std::optional<double> {
         // A negative figure marks one that was not measured, here and in the two similar checks
         // below. Otherwise milliseconds become seconds: 5 becomes 0.005.
         if (!l.success || l.success->rttMs < 0) return std::nullopt;
         return l.success->rttMs / 1000;
       }},
      {"pathvane_latest_throughput_bytes_per_second",
       "Throughput of the latest successful speed test of each pair.",
       [](const PairLatest& l) -> std::optional<double> {
         if (!l.success || l.success->bitsPerSecond < 0) return std::nullopt;
         // Bits become bytes: 8000000 bits per second are reported as 1000000.
         return l.success->bitsPerSecond / 8;
       }},
      {"pathvane_latest_success", "Whether the latest job of each pair succeeded (1) or failed (0).",
       [](const PairLatest& l) -> std::optional<double> {
         return l.latest.outcome == JobOutcome::kSuccess ? 1 : 0;
       }},
      {"pathvane_latest_degraded",
       "Whether the latest job of each pair crossed a threshold of its schedule (1) or not (0).",
       [](const PairLatest& l) -> std::optional<double> { return l.latest.degraded.empty() ? 0 : 1; }},
      {"pathvane_latest_loss_ratio", "Loss of the latest successful probe series of each pair, from 0 to 1.",
       [](const PairLatest& l) -> std::optional<double> {
         if (!l.success || l.success->lossPercent < 0) return std::nullopt;
         // Rounds the percentage to three decimals and turns it into a ratio in one step: 20
         // becomes 20000, then 0.2. This drops stray digits beyond the fifth decimal of the ratio.
         return std::round(static_cast<double>(l.success->lossPercent) * 1000) / 100000;
       }},
      {"pathvane_latest_result_age_seconds", "Seconds since the latest result of each pair arrived.",
       [now](const PairLatest& l) -> std::optional<double> {
         // Relies on each latest result having a time, since the optional is read without a check.
         const auto age = std::chrono::duration<double>(now - *l.latest.updated).count();
         // A result stamped later than `now`, as clocks that disagree can produce, counts as age
         // 0. The age is rounded to milliseconds.
         return std::round(std::max(age, 0.0) * 1000) / 1000;
       }},
  };
  // Going through the families on the outside keeps all samples of one name together under their
  // HELP and TYPE lines, which are written even when no pair has a sample.
  for (const auto& [name, help, sample] : families) {
    family(out, name, help);
    for (const PairLatest& l : latest) {
      if (std::optional<double> v = sample(l)) out.append(name).append(labels(l)).append(number(*v)).append("\n");
    }
  }
  return out;
}

// The handler refers to the index, which must outlive it, but owns `more` and calls it anew for
// each request. An empty `more` adds nothing.
http::Handler Metrics(const JobIndex& index, std::function<std::string()> more) {
  return [&index, more = std::move(more)](http::ResponseWriter& w, http::Request&) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.header().set("Cache-Control", "no-store");
    w.write(MetricsText(index, now) + (more ? more() : std::string()));
  };
}

}  // namespace pv::server
