// Listings of stored jobs past what the index holds: read from the files.
#include "server/jobs/stored_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/temp_folder.h"
#include "server/jobs/job_files.h"

namespace pv::server {
namespace {

JobTime hour(int h) { return *ParseJobTime("2026-12-18T00:00:00Z") + std::chrono::hours(h); }

std::vector<std::string> keysOf(const JobSelection& s) {
  std::vector<std::string> out;
  for (const IndexedJob& j : s.jobs) out.push_back(j.key);
  return out;
}

TEST(StoredSelection, AWindowBeforeTheIndexReadsTheFiles) {
  test::TempFolder dir;
  KVStore store(dir.path() / "jobs");
  JobIndex index;
  index.SetLimits({.window = std::chrono::hours(100), .maxJobs = 2, .now = [] { return hour(20); }});
  index.Attach(store);
  for (int h = 10; h < 15; ++h) {
    JobInfo j;
    j.Type = h == 12 ? "connect" : "ping";
    j.State = "completed";
    j.Source = "1 (lab)";
    j.Destination = "h1";
    j.RTT = std::to_string(h) + " ms";
    j.Status = "success";
    j.Updated = FormatJobTime(hour(h));
    ASSERT_TRUE(WriteJob(store, "1/j" + std::to_string(h), j).ok());
  }
  ASSERT_EQ(index.Size(), 2u);
  struct Case {
    JobFilter filter;
    std::size_t offset, limit;
    std::size_t total;
    std::vector<std::string> keys;
  } cases[] = {
      {{}, 0, 10, 5, {"1/j14", "1/j13", "1/j12", "1/j11", "1/j10"}},
      {{}, 1, 2, 5, {"1/j13", "1/j12"}},
      {{}, 5, 2, 5, {}},
      {{.type = "ping"}, 0, 10, 4, {"1/j14", "1/j13", "1/j11", "1/j10"}},
      {{.since = hour(11), .until = hour(13)}, 0, 10, 2, {"1/j12", "1/j11"}},
      {{.since = hour(13)}, 0, 10, 2, {"1/j14", "1/j13"}},  // held: from the index
  };
  for (const Case& c : cases) {
    const JobSelection s = SelectStored(index, store, c.filter, c.offset, c.limit);
    EXPECT_EQ(s.total, c.total) << c.filter.type << c.offset;
    EXPECT_EQ(keysOf(s), c.keys) << c.filter.type << c.offset;
    // The files agree with the index wherever it covers the window.
    if (index.Covers(c.filter)) {
      EXPECT_EQ(keysOf(SelectFromFiles(index, store, c.filter, c.offset, c.limit)), c.keys);
    }
  }
  EXPECT_EQ(index.Pairs()[SelectStored(index, store, {}, 4, 1).jobs.at(0).pair].destination, "h1");
}

}  // namespace
}  // namespace pv::server
