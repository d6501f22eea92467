// Jobs read and written through the store as records.
#include "server/jobs/job_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base/process_log.h"
#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;

class JobFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::MakeTempFolder("pv-jobfiles-");
    ASSERT_FALSE(root_.empty());
    SetLogSinkForTest([](std::string_view) {});
  }
  void TearDown() override {
    SetLogSinkForTest(nullptr);
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(JobFilesTest, JobsReadUnderTheirOwnKey) {
  KVStore s(root_ / "jobs");
  JobInfo pending;
  pending.ID = "3/r1";
  pending.Type = "speed";
  pending.State = "pending";
  ASSERT_TRUE(WriteJob(s, "3/r1", pending).ok());
  // A file whose ID disagrees with its path, and one that does not parse.
  ASSERT_TRUE(s.Write("10/r2", R"({"ID":"7_elsewhere","Type":"ping","State":"completed"})").ok());
  ASSERT_TRUE(s.Write("2/bad", "{not json").ok());

  std::vector<StoredJob> seen;
  ForEachJob(s, [&](StoredJob& j) {
    seen.push_back(j);
    return true;
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].job.ID, "10_r2");
  EXPECT_EQ(seen[0].job.Type, "ping");
  EXPECT_TRUE(seen[0].report.ok);
  EXPECT_EQ(seen[1].key, "2/bad");
  EXPECT_EQ(seen[1].job.ID, "2_bad");
  EXPECT_FALSE(seen[1].report.ok);
  EXPECT_EQ(seen[2].job.ID, "3_r1");
  EXPECT_EQ(seen[2].job.Updated, std::string(kZeroJobTime));

  // A missing job reads as content that does not parse.
  StoredJob missing = ReadJob(s, "3/none");
  EXPECT_FALSE(missing.report.ok);
  EXPECT_EQ(missing.job.ID, "3_none");

  // An update lands only while the job is stored.
  pending.Status = "failed";
  Result<bool> updated = UpdateJob(s, "3/r1", pending);
  ASSERT_TRUE(updated.ok() && *updated);
  EXPECT_EQ(ReadJob(s, "3/r1").job.Status, "failed");
  ASSERT_TRUE(s.Erase("3/r1").ok());
  updated = UpdateJob(s, "3/r1", pending);
  ASSERT_TRUE(updated.ok());
  EXPECT_FALSE(*updated);
  EXPECT_FALSE(fs::exists(root_ / "jobs" / "3"));

  int visited = 0;
  ForEachJob(s, [&](StoredJob&) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);
}

}  // namespace
}  // namespace pv::server
