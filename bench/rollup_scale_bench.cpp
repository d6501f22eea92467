// Roll-up scale benchmark: a mesh of pairs with one result a minute each, driven through the
// server's result path (a final job record handed to the roll-ups, as the dispatch does after
// writing its file; no job files), then what the server pays for that history.
//   rollup_scale_bench ingest FOLDER [days] [pairs]   results into FOLDER/rollups (365 days, 100 pairs)
//   rollup_scale_bench serve FOLDER                   a fresh process over FOLDER/rollups: opening
//                                                     time, memory, and one pair's history page
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/median_time.h"
#include "common/http/http.h"
#include "server/context/server_context.h"
#include "server/jobs/job_rollups.h"
#include "server/web/page_render.h"
#include "server/web/result_pages.h"
#include "server/web/sessions.h"

namespace {

namespace fs = std::filesystem;
using namespace pv::server;
using Clock = std::chrono::system_clock;

// The end of the simulated history: 2026-12-01T00:00:00Z.
const Clock::time_point kEnd = Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1).time_since_epoch());

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKB(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(name) + 1);
  return -1;
}

// Pair p: agent p % 10 + 1 to host p; ping, one in ten connect to port 443; one in fifty failed.
JobInfo jobOf(int p, long i, Clock::time_point at) {
  JobInfo j;
  const bool connect = p % 10 == 9;
  const bool ok = (i + p) % 50 != 0;
  const std::string agent = std::to_string(p % 10 + 1);
  j.Type = connect ? "connect" : "ping";
  j.State = "completed";
  j.Source = agent + " (lab-agent-" + agent + ")";
  char text[64];
  std::snprintf(text, sizeof text, "host-%d.example.net", p);
  j.Destination = text;
  j.Port = connect ? "443" : "N/A";
  j.Duration = j.Speed = j.Size = "N/A";
  char rtt[32];
  std::snprintf(rtt, sizeof rtt, "%.4f ms", 1.0 + p % 17 + ((i * 7919 + p) % 1000) / 250.0);
  j.RTT = ok ? rtt : "N/A";
  j.Status = ok ? "success" : "failed";
  j.Reason = ok ? "" : "timed out";
  std::snprintf(text, sizeof text, "s%d", p);
  j.Schedule = text;
  j.Updated = FormatJobTime(at);
  return j;
}

int ingest(const fs::path& folder, int days, int pairs) {
  RollupStore rollups;
  if (auto opened = rollups.Open(folder / "rollups"); !opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.message().c_str());
    return 1;
  }
  const long minutes = static_cast<long>(days) * 1440;
  const Clock::time_point start = kEnd - std::chrono::minutes(minutes);
  const auto began = std::chrono::steady_clock::now();
  long results = 0;
  for (long i = 0; i < minutes; ++i) {
    const Clock::time_point at = start + std::chrono::minutes(i) + std::chrono::seconds(7);
    for (int p = 0; p < pairs; ++p) {
      if (pv::Status s = AddJobToRollups(rollups, jobOf(p, i, at), ToJobTime(at)); !s.ok()) {
        std::fprintf(stderr, "add: %s\n", s.message().c_str());
        return 1;
      }
      ++results;
    }
    if (i % (30 * 1440) == 0 && i) std::fprintf(stderr, "%ld days, %.0f s\n", i / 1440, seconds(began));
  }
  if (pv::Status s = rollups.Fold(ToJobTime(kEnd)); !s.ok()) return 1;
  const double took = seconds(began);
  // Each minute file last written at the end of its day, as a server running through that
  // history leaves them (the run above wrote them all within minutes).
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder / "rollups", ec)) {
    const std::string name = e.path().filename().string();
    int y = 0;
    unsigned m = 0, d = 0;
    if (std::sscanf(name.c_str(), "m-%4d-%2u-%2u", &y, &m, &d) != 3) continue;
    const std::chrono::sys_seconds dayEnd = std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(24);
    fs::last_write_time(e.path(), fs::file_time_type(std::chrono::file_clock::from_sys(dayEnd)), ec);
  }
  const auto bytes = rollups.DiskBytes();
  std::printf("%ld results: %d days of %d pairs at one a minute\n", results, days, pairs);
  std::printf("ingest through the result path %8.1f s (%.2f us a result, one thread)\n", took, took * 1e6 / results);
  const char* names[] = {"1-minute tier", "1-hour tier", "1-day tier", "series table"};
  for (int t = 0; t < 4; ++t)
    std::printf("%-14s %12.1f MB  %7.3f bytes a result\n", names[t], bytes[t] / 1e6,
                static_cast<double>(bytes[t]) / results);
  std::printf("ingest process peak VmHWM %ld MB\n", statusKB("VmHWM") / 1024);
  return 0;
}

int serve(const fs::path& folder) {
  ContextSettings settings;
  settings.jobsFolder = folder / "jobs";
  settings.rollupsFolder = folder / "rollups";
  ServerContext ctx(settings);
  ctx.now = [] { return kEnd; };
  const long rssBefore = statusKB("VmRSS");
  const auto began = std::chrono::steady_clock::now();
  ctx.AttachIndex();
  auto opened = ctx.rollups.Open(settings.rollupsFolder);
  const double openSeconds = seconds(began);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.message().c_str());
    return 1;
  }
  malloc_trim(0);
  const long rssOpen = statusKB("VmRSS");

  // One pair's history page from the shipped templates, for a logged-in session.
  fs::copy(fs::path(__FILE__).parent_path().parent_path() / "pages", folder / "pages",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::current_path(folder);
  ctx.sessionKey = std::string(16, 'k');
  RegisterTemplateModifiers();
  Session session;
  LogInSession(ctx, session, "admin");
  // Stamped at the context's own time, which the session check reads.
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(kEnd.time_since_epoch()).count();
  const std::string cookie = "session=" + *EncodeSessionCookie(session, ctx.sessionKey, stamp);
  auto page = [&](const std::string& range, std::size_t& bytes) {
    return pv::bench::MedianSeconds(5, [&] {
      pv::http::ResponseRecorder w;
      pv::http::Request r;
      r.method = "GET";
      r.rawQuery = "type=ping&source=1%20(lab-agent-1)&host=host-0.example.net&range=" + range;
      r.headers.set("Cookie", cookie);
      HistoryPage(ctx, w, r);
      bytes = w.body.size();
    });
  };
  std::size_t dayBytes = 0, weekBytes = 0, yearBytes = 0, allBytes = 0;
  const double day = page("day", dayBytes);
  const double week = page("week", weekBytes);
  const double year = page("year", yearBytes);
  const double all = page("all", allBytes);
  std::printf("start: index and roll-ups opened %8.1f ms (%zu series, %zu files, %zu records checked, %zu cut)\n",
              openSeconds * 1e3, opened->series, opened->files, opened->records, opened->cutFiles);
  std::printf("server VmRSS before / after opening  %ld / %ld MB\n", rssBefore / 1024, rssOpen / 1024);
  std::printf("/history one pair, day   %8.2f ms (%zu bytes, job files: none)\n", day * 1e3, dayBytes);
  std::printf("/history one pair, week  %8.2f ms (%zu bytes, job files: none)\n", week * 1e3, weekBytes);
  std::printf("/history one pair, year  %8.2f ms (%zu bytes, 1-hour tier)\n", year * 1e3, yearBytes);
  std::printf("/history one pair, all   %8.2f ms (%zu bytes)\n", all * 1e3, allBytes);
  std::printf("server VmRSS after the pages %ld MB, peak VmHWM %ld MB\n", statusKB("VmRSS") / 1024,
              statusKB("VmHWM") / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rollup_scale_bench ingest FOLDER [days] [pairs] | serve FOLDER\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path folder = fs::absolute(argv[2]);
  if (mode == "ingest") return ingest(folder, argc > 3 ? std::atoi(argv[3]) : 365, argc > 4 ? std::atoi(argv[4]) : 100);
  if (mode == "serve") return serve(folder);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
