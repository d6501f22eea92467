// Job index benchmark: 100,000 job files over 50 pairs (default) on disk; the index's build time
// and memory, the answer times of /metrics, the JSON and CSV exports, the grid and a pair's
// history read from it, and the job list page's reading of every file for comparison.
//   job_index_bench [jobs] [pairs]
// The index's memory with no files: `jobs` final results of a mesh of `pairs`, one a minute per
// pair, oldest first, fed through Apply, held as the server holds them (bounded: its default
// window and cap) or every one (all, as an unbounded index would):
//   job_index_bench feed jobs pairs bounded|all
// The retention pass over `jobs` files, one a minute back from now, none expired but the
// oldest tenth:
//   job_index_bench retention jobs
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/base/uuid.h"
#include "common/http/http.h"
#include "bench/median_time.h"
#include "common/testing/temp_folder.h"
#include "server/api/job_exports.h"
#include "server/dispatch/retention.h"
#include "server/jobs/job_files.h"
#include "server/jobs/job_index.h"
#include "server/web/job_pages.h"
#include "server/jobs/job_record.h"
#include "server/jobs/job_store.h"
#include "server/web/page_render.h"
#include "server/web/result_pages.h"
#include "server/web/sessions.h"

namespace {

namespace fs = std::filesystem;
using namespace pv::server;

constexpr int kRuns = 5;

// Pair p: agent p % 10 + 1 to host p, ping, connect or speed by p % 3; one job every minute
// back from now, failing one time in twenty.
std::string jobFile(int i, int pairs, std::string& agent, std::chrono::minutes ago) {
  const int p = i % pairs;
  agent = std::to_string(p % 10 + 1);
  JobInfo j;
  j.Type = p % 3 == 0 ? "ping" : p % 3 == 1 ? "connect" : "speed";
  const bool speed = j.Type == "speed";
  const bool ok = i % 20 != 0;
  j.State = speed ? "complete" : "completed";
  j.Source = agent + " (lab-agent-" + agent + ".example.net)";
  j.Destination = speed ? std::to_string(p % 7 + 11) + " (fetcher.example.net)" : "host-" + std::to_string(p) + ".example.net";
  j.Port = speed ? "" : "N/A";
  j.Duration = speed ? "10" : "N/A";
  j.RTT = ok ? std::to_string(1 + i % 37) + "." + std::to_string(i % 1000) + " ms" : "N/A";
  j.Speed = speed ? (ok ? std::to_string(10 + i % 90) + ".4 Mbps" : "Unknown") : "N/A";
  j.Size = speed ? "112.3 MB" : "N/A";
  j.Status = ok ? "success" : "failed";
  j.Updated = FormatJobTime(std::chrono::system_clock::now() - ago);
  j.Schedule = "s" + std::to_string(p);
  return EncodeJobInfo(j);
}

std::string jobFile(int i, int pairs, std::string& agent) { return jobFile(i, pairs, agent, std::chrono::minutes(i)); }

// The process's resident memory in KiB (VmRSS), 0 when unknown.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

int feed(int count, int pairs, bool bounded) {
  JobIndex index;
  IndexLimits limits;
  if (bounded) {
    limits.now = [] { return ToJobTime(std::chrono::system_clock::now()); };
  } else {
    limits.maxJobs = SIZE_MAX;
  }
  index.SetLimits(limits);
  const std::size_t heapBefore = mallinfo2().uordblks;
  const long rssBefore = residentKiB();
  const auto start = std::chrono::steady_clock::now();
  for (int i = count - 1; i >= 0; --i) {
    std::string agent;
    const std::string content = jobFile(i, pairs, agent, std::chrono::minutes(i / pairs));
    index.Apply(agent + "/" + pv::NewUUID(), content);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t heap = mallinfo2().uordblks - heapBefore;
  std::size_t total = 0;
  for (const auto& row : index.Counts())
    for (std::size_t n : row) total += n;
  std::printf("%d final jobs over %d pairs fed through Apply (%s) in %.1f s; counted %zu\n", count, pairs,
              bounded ? "bounded: 48 h, at most 200000 jobs" : "every job held", took, total);
  std::printf("jobs held                 %8zu\n", index.Size());
  std::printf("index heap                %8.1f MiB (%.0f bytes per held job)\n", heap / 1048576.0,
              static_cast<double>(heap) / static_cast<double>(std::max<std::size_t>(index.Size(), 1)));
  std::printf("process VmRSS             %8.1f MiB (%.1f MiB before feeding)\n", residentKiB() / 1024.0,
              rssBefore / 1024.0);
  const auto m = std::chrono::steady_clock::now();
  const std::string text = MetricsText(index, ToJobTime(std::chrono::system_clock::now()));
  std::printf("/metrics text             %8.2f ms (%zu bytes)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - m).count() * 1e3, text.size());
  return 0;
}

int retention(int count) {
  const fs::path root = pv::test::MakeTempFolder("pv-retention-bench-");
  ContextSettings settings;
  settings.jobsFolder = root / "jobs";
  settings.rollupsFolder = root / "rollups";
  const auto now = std::chrono::system_clock::now();
  const auto kept = std::chrono::minutes(count - count / 10);  // the newest nine tenths stay
  for (int i = 0; i < count; ++i) {
    std::string agent;
    const std::string content = jobFile(i, 50, agent);
    const fs::path dir = settings.jobsFolder / agent;
    fs::create_directories(dir);
    const fs::path file = dir / (pv::NewUUID() + ".json");
    std::ofstream(file, std::ios::binary) << content;
    fs::last_write_time(file, std::chrono::file_clock::from_sys(now - std::chrono::minutes(i)));
  }
  ServerContext ctx(settings);
  ctx.AttachIndex();
  if (!OpenRollups(ctx).ok()) return 1;
  ctx.retention.scheduledRaw = std::chrono::duration_cast<std::chrono::hours>(kept);
  std::printf("uptime: ");
  std::fflush(stdout);
  if (std::system("uptime") != 0) std::printf("\n");
  const auto start = std::chrono::steady_clock::now();
  const RetentionPass pass = ApplyRetention(ctx);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("retention pass over %d job files: %.2f s; %zu read, %zu removed, %zu not removed\n", count, took,
              pass.filesRead, pass.jobFiles, pass.unremoved);
  fs::remove_all(root);
  return 0;
}

double median(const std::function<void()>& run) { return pv::bench::MedianSeconds(kRuns, run); }

std::string lastBody;  // of the last answer timed

// The results a history page counted (its table's first Count cell), "-" without one.
std::string historyCount() {
  const std::string cell = "data-label=\"Count\">";
  const std::size_t at = lastBody.find(cell);
  if (at == std::string::npos) return "-";
  return lastBody.substr(at + cell.size(), lastBody.find('<', at) - at - cell.size());
}

double answer(const pv::http::Handler& h, const std::string& query, std::size_t& bytes,
              const std::string& cookie = "") {
  return median([&] {
    pv::http::ResponseRecorder w;
    pv::http::Request r;
    r.method = "GET";
    r.rawQuery = query;
    if (!cookie.empty()) r.headers.set("Cookie", cookie);
    h(w, r);
    bytes = w.body.size();
    lastBody = w.body;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[1]) == "feed")
    return feed(std::atoi(argv[2]), std::atoi(argv[3]), std::string(argv[4]) == "bounded");
  if (argc > 2 && std::string(argv[1]) == "retention") return retention(std::atoi(argv[2]));
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 50;
  const fs::path root = pv::test::MakeTempFolder("pv-jobindex-bench-");
  const fs::path base = root / "jobs";
  for (int i = 0; i < count; ++i) {
    std::string agent;
    const std::string content = jobFile(i, pairs, agent);
    fs::create_directories(base / agent);
    std::ofstream(base / agent / (pv::NewUUID() + ".json"), std::ios::binary) << content;
  }

  ContextSettings settings;
  settings.jobsFolder = base;
  settings.rollupsFolder = root / "rollups";
  ServerContext ctx(settings);
  const KVStore& store = ctx.store;
  const JobIndex& index = ctx.index;
  // Start-up: the index built from the files (in the page cache after writing them).
  const std::size_t heapBefore = mallinfo2().uordblks;
  const auto start = std::chrono::steady_clock::now();
  ctx.AttachIndex();
  const double build = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t heap = mallinfo2().uordblks - heapBefore - store.CachedBytes();
  // The roll-ups made from the same files, for the history windows the index does not hold.
  if (!OpenRollups(ctx).ok()) return 1;

  std::size_t metricsBytes = 0, jsonBytes = 0, csvBytes = 0, pairBytes = 0;
  const double metrics = answer(Metrics(index), "", metricsBytes);
  const double json = answer(JobsJSON(index, store), "limit=100", jsonBytes);
  const double csv = answer(JobsCSV(index, store), "limit=1000", csvBytes);
  const double pair = answer(JobsJSON(index, store), "source=1&destination=host-0.example.net&limit=1000", pairBytes);

  // The pages, rendered from the shipped templates for a logged-in session.
  fs::copy(fs::path(__FILE__).parent_path().parent_path() / "pages", root / "pages", fs::copy_options::recursive);
  fs::current_path(root);
  const std::string key(16, 'k');
  ctx.sessionKey = key;
  RegisterTemplateModifiers();
  Session session;
  LogInSession(ctx, session, "admin");
  const std::string cookie = "session=" + *EncodeSessionCookie(session, key, std::time(nullptr));
  std::size_t gridBytes = 0, dayBytes = 0, allBytes = 0;
  auto bound = [&ctx](void (*page)(ServerContext&, pv::http::ResponseWriter&, pv::http::Request&)) {
    return pv::http::Handler([&ctx, page](pv::http::ResponseWriter& w, pv::http::Request& r) { page(ctx, w, r); });
  };
  const double grid = answer(bound(GridPage), "", gridBytes, cookie);
  // No agent is registered: the source is the whole text the records hold.
  const std::string pairQuery = "type=ping&source=1%20(lab-agent-1.example.net)&host=host-0.example.net";
  std::size_t weekBytes = 0;
  const double day = answer(bound(HistoryPage), pairQuery + "&range=day", dayBytes, cookie);
  const std::string dayCount = historyCount();
  const double week = answer(bound(HistoryPage), pairQuery + "&range=week", weekBytes, cookie);
  const std::string weekCount = historyCount();
  const double all = answer(bound(HistoryPage), pairQuery + "&range=all", allBytes, cookie);
  const std::string allCount = historyCount();

  std::size_t listBytes = 0;
  const double listPage = answer(bound(listJobs), "", listBytes, cookie);

  std::size_t rows = 0;
  const double list = median([&] {
    rows = 0;
    ForEachJob(store, [&](StoredJob&) { return ++rows, true; });
  });

  std::printf("%d jobs over %zu pairs\n", count, index.Pairs().size());
  std::printf("index build at start      %8.1f ms\n", build * 1e3);
  std::printf("index memory              %8.1f MiB (%.0f bytes/job, heap in use, store cache left out)\n",
              heap / 1048576.0, static_cast<double>(heap) / count);
  std::printf("/metrics                  %8.2f ms (%zu bytes)\n", metrics * 1e3, metricsBytes);
  std::printf("/rest/v1/jobs limit=100   %8.2f ms (%zu bytes)\n", json * 1e3, jsonBytes);
  std::printf("/rest/v1/jobs one pair    %8.2f ms (%zu bytes, limit=1000)\n", pair * 1e3, pairBytes);
  std::printf("/rest/v1/jobs.csv 1000    %8.2f ms (%zu bytes)\n", csv * 1e3, csvBytes);
  std::printf("/grid                     %8.2f ms (%zu bytes)\n", grid * 1e3, gridBytes);
  std::printf("/history one pair, day    %8.2f ms (%zu bytes, %s results)\n", day * 1e3, dayBytes, dayCount.c_str());
  std::printf("/history one pair, week   %8.2f ms (%zu bytes, %s results)\n", week * 1e3, weekBytes,
              weekCount.c_str());
  std::printf("/history one pair, all    %8.2f ms (%zu bytes, %s results)\n", all * 1e3, allBytes, allCount.c_str());
  std::printf("index holds %zu jobs, complete after %s\n", index.Size(),
              index.CompleteAfter() ? FormatJobTime(*index.CompleteAfter()).c_str() : "(nothing dropped)");
  std::printf("/jobs (the job list page)  %8.1f ms (%zu bytes, every file read)\n", listPage * 1e3, listBytes);
  std::printf("job list reading (all)    %8.1f ms (%zu jobs, every file read and decoded)\n", list * 1e3, rows);
  fs::current_path("/");
  fs::remove_all(root);
  return 0;
}
