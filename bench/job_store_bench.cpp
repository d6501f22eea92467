// Job store listing benchmark: the job list page's reading of the store (walk, read, decode
// every job) with 1,000, 10,000 and 100,000 job files, and where that time goes.
//   job_store_bench [counts...]      default: 1000 10000 100000
#include <algorithm>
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
#include "common/testing/temp_folder.h"
#include "common/base/uuid.h"
#include "server/jobs/job_files.h"
#include "server/jobs/job_record.h"
#include "server/jobs/job_store.h"

namespace {

namespace fs = std::filesystem;
using pv::server::JobInfo;
using pv::server::KVStore;

constexpr int kAgents = 10;
constexpr int kRuns = 5;

std::string jobFile(const std::string& key) {
  JobInfo j = pv::bench::FinishedSpeedJob();
  j.ID = key;
  return pv::server::EncodeJobInfo(j);
}

// Writes the files directly (the store syncs every write, which is not what is measured here).
std::vector<std::string> makeJobs(const fs::path& base, int count, std::size_t& bytes) {
  std::vector<std::string> keys;
  bytes = 0;
  for (int a = 1; a <= kAgents; ++a) fs::create_directories(base / std::to_string(a));
  for (int i = 0; i < count; ++i) {
    std::string agent = std::to_string(i % kAgents + 1), ref = pv::NewUUID();
    std::string key = agent + "/" + ref, content = jobFile(key);
    std::ofstream(base / agent / (ref + ".json"), std::ios::binary) << content;
    bytes += content.size();
    keys.push_back(std::move(key));
  }
  return keys;
}

double median(const std::function<void()>& run) { return pv::bench::MedianSeconds(kRuns, run); }

void benchmark(int count) {
  const fs::path root = pv::test::MakeTempFolder("pv-jobstore-bench-");
  const fs::path base = root / "jobs";
  std::size_t bytes = 0;
  const std::vector<std::string> keys = makeJobs(base, count, bytes);
  std::size_t seen = 0;

  // The walk alone: folder reads, sorting, key making.
  const double walk = median([&] {
    KVStore s(base);
    seen = 0;
    s.List([&](const std::string&) { return ++seen, true; });
  });
  // Walk and read every file, each run with an empty cache, as the first page after a start.
  const double readCold = median([&] {
    KVStore s(base);
    s.List([&](const std::string& k) { return s.Read(k).ok(); });
  });
  // Decoding alone, over contents already in memory.
  std::vector<std::string> contents;
  {
    KVStore s(base);
    for (const std::string& k : keys) contents.push_back(*s.Read(k));
  }
  const double decode = median([&] {
    for (const std::string& c : contents) {
      JobInfo j;
      (void)pv::server::DecodeJobInfo(c, j);
    }
  });
  // What the job list page does, on one long-lived store: walk, read (cache as it stands), decode.
  KVStore page(base);
  std::size_t rows = 0;
  pv::server::ForEachJob(page, [&](pv::server::StoredJob&) { return ++rows, true; });  // fills the cache
  const double full = median([&] {
    rows = 0;
    pv::server::ForEachJob(page, [&](pv::server::StoredJob& j) { return rows += j.report.ok, true; });
  });

  std::printf("%7d jobs (%5.1f MB, %zu listed, %zu decoded): page reading %8.1f ms (%6.2f us/job) | "
              "walk %7.1f ms, walk+read %7.1f ms, decode %7.1f ms | cache %zu KiB\n",
              count, bytes / 1e6, seen, rows, full * 1e3, full * 1e6 / count, walk * 1e3, readCold * 1e3,
              decode * 1e3, page.CachedBytes() / 1024);
  std::fflush(stdout);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000, 100000};
  std::printf("job store listing, median of %d runs, files in the page cache (%d agent folders)\n", kRuns, kAgents);
  for (int n : counts) benchmark(n);
  return 0;
}
