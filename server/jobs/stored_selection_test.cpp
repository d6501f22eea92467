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
    bool fromIndex;  // answered by the index without reading the files
  } cases[] = {
      {{}, 0, 10, 5, {"1/j14", "1/j13", "1/j12", "1/j11", "1/j10"}, false},
      {{}, 1, 2, 5, {"1/j13", "1/j12"}, false},
      {{}, 5, 2, 5, {}, false},
      {{.type = "ping"}, 0, 10, 4, {"1/j14", "1/j13", "1/j11", "1/j10"}, false},
      {{.since = hour(11), .until = hour(13)}, 0, 10, 2, {"1/j12", "1/j11"}, false},
      {{.since = hour(13)}, 0, 10, 2, {"1/j14", "1/j13"}, true},  // within the window
      // The newest jobs are held, and the dropped ones count from their tallies.
      {{}, 0, 2, 5, {"1/j14", "1/j13"}, true},
      {{}, 0, 0, 5, {}, true},
      {{.type = "ping", .source = "1"}, 1, 1, 4, {"1/j13"}, true},
      {{.type = "connect"}, 0, 1, 1, {"1/j12"}, false},
      {{.destination = "h2"}, 0, 1, 0, {}, false},
  };
  for (const Case& c : cases) {
    const JobSelection s = SelectStored(index, store, c.filter, c.offset, c.limit);
    EXPECT_EQ(s.total, c.total) << c.filter.type << c.offset << c.limit;
    EXPECT_EQ(keysOf(s), c.keys) << c.filter.type << c.offset << c.limit;
    EXPECT_EQ(index.SelectCovered(c.filter, c.offset, c.limit).has_value(), c.fromIndex)
        << c.filter.type << c.offset << c.limit;
    // The files give the same answer.
    const JobSelection files = SelectFromFiles(index, store, c.filter, c.offset, c.limit);
    EXPECT_EQ(files.total, c.total);
    EXPECT_EQ(keysOf(files), c.keys);
  }
  EXPECT_EQ(index.Pairs()[SelectStored(index, store, {}, 4, 1).jobs.at(0).pair].destination, "h1");
  // Erasing a dropped job lowers the total the index gives.
  ASSERT_TRUE(store.Erase("1/j10").ok());
  EXPECT_EQ(index.SelectCovered({}, 0, 1)->total, 4u);
  EXPECT_EQ(index.SelectCovered({.type = "ping"}, 0, 1)->total, 3u);
}

}  // namespace
}  // namespace pv::server
