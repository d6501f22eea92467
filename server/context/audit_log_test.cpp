// The audit log: entries in memory, in the process log and in a bounded file read back at start.
#include "server/context/audit_log.h"

#include <gtest/gtest.h>

#include "common/platform/config_file.h"
#include "common/testing/route_cases.h"
#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

std::size_t lineCount(const std::filesystem::path& p) {
  std::string text = ReadWholeFile(p).value();
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(AuditLog, RecordsToTheLogAndAFileThatStaysBounded) {
  test::TempFolder dir;
  const auto file = dir.path() / "audit.jsonl";
  test::LogCapture log;
  AuditLog audit(3);
  ASSERT_TRUE(audit.Load(file).ok());  // missing: empty
  audit.Record({1, "ann", "session", "user.delete", "bob", ""});
  EXPECT_EQ(log.lines().back(), "Audit: ann via session: user.delete bob");
  for (int i = 2; i <= 7; ++i) audit.Record({i, "", "server token", "job.delete", std::to_string(i), "x\ny"});
  EXPECT_EQ(log.lines().back(), "Audit: (no user) via server token: job.delete 7: x\\ny") << "control characters escaped";
  // At most twice the kept count: the seventh line rewrote the file with the newest three.
  EXPECT_EQ(lineCount(file), 3u);
  auto newest = audit.Newest(10);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0].Target, "7");
  EXPECT_EQ(newest[2].Target, "5");

  // A restart reads the file back; a line that is no record is skipped, not fatal.
  ASSERT_TRUE(WriteFileAtomic(file, ReadWholeFile(file).value() + "not json\n{\"Time\":8}\n").ok());
  AuditLog again(3);
  ASSERT_TRUE(again.Load(file).ok());
  EXPECT_EQ(again.Newest(1)[0].Target, "7");
  EXPECT_EQ(again.Newest(1)[0].Detail, "x\ny");
  EXPECT_EQ(again.Newest(10).size(), 3u);
}

TEST(AuditLog, AnUnreadableFileStopsStartAndAFailedWriteKeepsTheEntry) {
  test::TempFolder dir;
  std::filesystem::create_directory(dir.path() / "audit.jsonl");  // a folder cannot be read as a file
  AuditLog audit;
  EXPECT_FALSE(audit.Load(dir.path() / "audit.jsonl").ok());
  test::LogCapture log;
  audit.Record({1, "ann", "basic", "agent.add", "3", ""});
  EXPECT_EQ(audit.Newest(1).size(), 1u);
  bool told = false;
  for (const std::string& l : log.lines()) told |= l.rfind("Unable to write audit.jsonl:", 0) == 0;
  EXPECT_TRUE(told);
}

}  // namespace
}  // namespace pv::server
