// Exports of the stored jobs for scripts and scrapers: a filtered, paged job list as JSON or CSV,
// and the latest results in the Prometheus text format. All of them read the job index, never
// every job file.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/http/http.h"
#include "server/jobs/job_index.h"
#include "server/jobs/job_record.h"
#include "server/jobs/job_store.h"

namespace pv::server {

inline constexpr std::size_t kExportDefaultLimit = 100;
inline constexpr std::size_t kExportMaxLimit = 1000;

// A listing request read from the query: "type", "source", "destination", "since" and "until"
// (RFC 3339 times, `since` inclusive, `until` exclusive), "offset" (default 0) and "limit"
// (1 to kExportMaxLimit, default kExportDefaultLimit). Errors (kInvalid) name the parameter.
struct ExportQuery {
  JobFilter filter;
  std::size_t offset = 0;
  std::size_t limit = kExportDefaultLimit;
  bool allColumns = false;  // "columns=all": the CSV adds the columns of kJobsCSVMoreColumns
};
Result<ExportQuery> ReadExportQuery(const http::Request& r);

// One CSV field: quoted when it holds a comma, a quote, CR or LF (quotes doubled); a field that a
// spreadsheet would run as a formula (beginning with = + - @, tab or CR) gets a leading "'".
std::string CSVField(std::string_view text);

// The jobs of a listing, each read from its file (a job erased meanwhile is left out).
std::vector<JobInfo> ReadSelection(const KVStore& store, const JobSelection& selection);

// GET /rest/v1/jobs: {"total":N,"offset":O,"limit":L,"jobs":[...]} with the job records in their
// file form (ID the job ID), newest first. A bad query gets 400 with its reason.
http::Handler JobsJSON(const JobIndex& index, const KVStore& store);

// The CSV's columns: the record's members, those with a measured value as plain numbers with
// their unit in the column's name.
inline constexpr std::string_view kJobsCSVHeader =
    "ID,Type,State,Source,Destination,Port,Duration (s),RTT (ms),Speed (bps),Size (bytes),Status,Updated,Reason";
// The columns that "columns=all" appends: what crossed a schedule's thresholds, a probe series
// (its probes' RTTs joined by blanks, "lost" for a lost probe), the agent's clock and its step,
// and the connect time in microseconds. Without it the CSV keeps the columns above alone.
inline constexpr std::string_view kJobsCSVMoreColumns =
    "Degraded,Count,Interval (s),Sent,Received,Loss (%),Min (ms),Avg (ms),Max (ms),Mdev (ms),RTTs (ms),Clock,"
    "Resolution (us),Connect (us),Failures";
// The columns added after those when any job of the export is a speed test with streams.
inline constexpr std::string_view kJobsCSVStreamColumns =
    ",Streams,Stream speeds (bps),Fetching CPU (us),Fetching busiest thread (us),Fetching wall (us),"
    "Sending CPU (us),Sending busiest thread (us),Sending wall (us),CPU-bound";

// One job as a CSV line (CRLF at its end): the port of a connect test when recorded, the speed
// test's seconds, the RTT in milliseconds, the throughput in bits per second and the size in
// bytes as numbers (the binary multiples of the record's size resolved), the time as recorded
// ("" for a record not stamped yet); a cell with nothing measured or not applicable is empty.
// A probe series' RTTs are its probes' milliseconds joined by blanks, "lost" for a lost probe.
// `withStreams` adds the kJobsCSVStreamColumns after those: the stream count, each stream's rate
// (separated by ";"), both agents' CPU figures in microseconds and the CPU-bound flag
// ("fetching", "sending", "both", "no"); empty cells for a job without them.
std::string JobCSVLine(const JobInfo& job, bool allColumns = false, bool withStreams = false);

// GET /rest/v1/jobs.csv: kJobsCSVHeader (with kJobsCSVStreamColumns when any of its jobs has
// Streams: an export without such jobs is as it was before streams), then one JobCSVLine per job, as a download
// "jobs.csv"; the total in "X-Total-Count".
http::Handler JobsCSV(const JobIndex& index, const KVStore& store);

// The Prometheus text exposition of the index at `now`.
std::string MetricsText(const JobIndex& index, JobTime now);

// GET /metrics: MetricsText at the current time, followed by what `more` gives when set.
http::Handler Metrics(const JobIndex& index, std::function<std::string()> more = {});

}  // namespace pv::server
