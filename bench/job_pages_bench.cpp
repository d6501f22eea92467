// Job pages and job processor benchmark.
//   job_pages_bench list [counts...]   the job list page (session, templates, store reading,
//                                      rendering) with 1,000, 10,000 and 100,000 jobs on disk: the
//                                      first page and the last; the store reading of every job
//                                      beside them for comparison
//   job_pages_bench poll [count]       one run of the job processor over `count` (1,000) pending
//                                      speed jobs whose agent, an in-process HTTPS server on
//                                      loopback, answers "pending"
// Runs in a temporary folder of its own; needs no root.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/median_time.h"
#include "bench/sample_jobs.h"
#include "common/base/process_log.h"
#include "common/base/uuid.h"
#include "common/http/https_server.h"
#include "common/secrets/certs.h"
#include "common/testing/temp_folder.h"
#include "server/dispatch/agent_client.h"
#include "server/dispatch/job_dispatch.h"
#include "server/jobs/job_files.h"
#include "server/web/job_pages.h"
#include "server/jobs/job_record.h"
#include "server/web/sessions.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pv::server::JobInfo;

constexpr int kRuns = 5;
const std::string kSessionKey(16, 's');

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(const std::function<void()>& run) { return pv::bench::MedianSeconds(kRuns, run); }

// A mix of the three kinds, as a server that ran for a while holds them: every third job of each.
JobInfo sampleJob(int i) {
  if (i % 3 == 2) return pv::bench::FinishedSpeedJob();
  JobInfo j;
  j.Source = "3 (lab-sender.example.net)";
  j.Updated = pv::server::FormatJobTime(std::chrono::system_clock::now());
  j.Status = "success";
  j.Type = i % 3 == 0 ? "ping" : "connect";
  j.State = "completed";
  j.Destination = "intranet.example.net";
  j.Port = j.Duration = j.Speed = j.Size = "N/A";
  j.RTT = "0.85 ms";
  return j;
}

// Writes `count` job files below ./jobs over 10 agent folders, straight to disk.
void writeJobs(int count, const std::function<JobInfo(int)>& make, int agents = 10) {
  for (int a = 1; a <= agents; ++a) fs::create_directories("jobs/" + std::to_string(a));
  for (int i = 0; i < count; ++i) {
    std::string agent = std::to_string(i % agents + 1), ref = pv::NewUUID();
    JobInfo j = make(i);
    j.ID = agent + "/" + ref;
    std::ofstream("jobs/" + agent + "/" + ref + ".json", std::ios::binary) << pv::server::EncodeJobInfo(j);
  }
}

// A request of a browser logged in on `ctx` for `target`.
pv::http::Request pageRequest(pv::server::ServerContext& ctx, const std::string& target = "/jobs") {
  pv::server::Session s;
  pv::server::LogInSession(ctx, s, "admin");
  pv::http::Request r;
  r.method = "GET";
  r.target = target;
  r.path = "/jobs";
  if (const std::size_t q = target.find('?'); q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.headers.add("Cookie", "session=" + pv::server::EncodeSessionCookie(s, kSessionKey, std::time(nullptr)).value());
  return r;
}

void benchList(pv::server::ServerContext& ctx, int count) {
  fs::remove_all("jobs");
  writeJobs(count, sampleJob);
  // The first page after the files were written fills the store's cache; the timed pages run
  // on it as the list page does on a running server.
  std::size_t html = 0;
  auto page = [&] {
    pv::http::ResponseRecorder w;
    pv::http::Request r = pageRequest(ctx);
    pv::server::listJobs(ctx, w, r);
    html = w.body.size();
  };
  auto first = Clock::now();
  page();
  const double cold = seconds(Clock::now() - first);
  const double full = median(page);
  std::size_t rows = 0;
  const double reading = median([&] {
    rows = 0;
    pv::server::ForEachJob(ctx.store, [&](pv::server::StoredJob&) { return ++rows, true; });
  });
  std::printf("%7d jobs: first page %8.1f ms (first after start %8.1f ms), %.2f MB of HTML | reading every "
              "job file, for comparison, %7.1f ms (%zu jobs)\n",
              count, full * 1e3, cold * 1e3, html / 1e6, reading * 1e3, rows);
  // The list pages through its rows: the last page (the server answers it for any page past the
  // end) costs the same walk of the folder and its own files.
  std::size_t lastHtml = 0;
  const double last = median([&] {
    pv::http::ResponseRecorder w;
    pv::http::Request r = pageRequest(ctx, "/jobs?page=999999");
    pv::server::listJobs(ctx, w, r);
    lastHtml = w.body.size();
  });
  std::printf("%7s       last page %8.1f ms, %.2f MB of HTML\n", "", last * 1e3, lastHtml / 1e6);
  std::fflush(stdout);
}

void benchPoll(pv::server::ServerContext& ctx, int count) {
  if (!pv::certs::Generate("cert.pem", "key.pem", "127.0.0.1").ok()) {
    std::fprintf(stderr, "cannot make a certificate\n");
    std::exit(1);
  }
  std::atomic<int> polls{0};
  pv::ServerSettings settings;
  settings.port = 0;
  settings.bindAddress = "127.0.0.1";
  auto agent = pv::HttpsServer::Start(settings, [&](pv::http::ResponseWriter& w, pv::http::Request&) {
    ++polls;
    w.header().set("Content-Type", "application/json; charset=UTF-8");
    w.write("{\"uri\":\"\",\"state\":\"pending\",\"uuid\":\"x\",\"AuthToken\":\"\",\"Data\":null}\n");
  });
  if (!agent.ok()) {
    std::fprintf(stderr, "%s\n", agent.message().c_str());
    std::exit(1);
  }
  ctx.cryptKey = std::string(32, 'k');
  pv::server::Configuration cfg;
  cfg.Agents = std::vector<pv::server::Agent>{
      {.ID = "1", .Name = "fetcher", .FQDN = "127.0.0.1", .Port = std::to_string((*agent)->port()),
       .AuthToken = pv::server::SealAgentToken(ctx, "agent-token").value()}};
  ctx.config.Install(cfg, "", pv::server::ConfigFileState::kRead);

  fs::remove_all("jobs");
  writeJobs(count, [](int) {
    JobInfo j;
    j.Type = "speed";
    j.State = "pending";
    j.Source = "2 (sender)";
    j.Destination = "1 (fetcher)";
    j.Duration = "10";
    j.Updated = std::string(pv::server::kZeroJobTime);
    return j;
  }, 1);
  ctx.AttachIndex();
  auto start = Clock::now();
  pv::server::ProcessPendingJobs(ctx);
  ctx.dispatcher.WaitIdle();
  const double run = seconds(Clock::now() - start);
  int written = 0;
  pv::server::ForEachJob(ctx.store, [&](pv::server::StoredJob& j) {
    written += j.job.Updated != pv::server::kZeroJobTime;
    return true;
  });
  std::printf("%d pending speed jobs: one run %.2f s (%.2f ms per job), %d polls answered, %d files written\n",
              count, run, run * 1e3 / count, polls.load(), written);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "list";
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  const fs::path pages = fs::absolute(PATHVANE_PAGES_DIR);
  const fs::path root = pv::test::MakeTempFolder("pv-jobpages-bench-");
  fs::copy(pages, root / "pages");
  if (::chdir(root.c_str()) != 0) return 1;
  pv::server::ServerContext ctx;
  ctx.sessionKey = kSessionKey;
  pv::server::RegisterTemplateModifiers();
  // The log lines of every poll are not what is measured.
  pv::SetLogSinkForTest([](std::string_view) {});
  if (mode == "poll") {
    benchPoll(ctx, counts.empty() ? 1000 : counts[0]);
  } else {
    if (counts.empty()) counts = {1000, 10000, 100000};
    std::printf("job list page, median of %d pages after the first, job files in the page cache\n", kRuns);
    for (int n : counts) benchList(ctx, n);
  }
  fs::remove_all(root);
  return 0;
}
