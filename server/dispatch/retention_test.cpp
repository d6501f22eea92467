// The roll-ups' first opening from stored jobs, the result path into them, and the retention
// pass: expired job files removed with their figures kept in the tiers.
#include "server/dispatch/retention.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/dispatch/agent_client.h"
#include "server/dispatch/job_dispatch.h"
#include "server/jobs/job_files.h"
#include "server/testing/server_test_kit.h"

namespace pv::server {
namespace {

using namespace std::chrono_literals;

// 2026-12-19T12:00:00Z
const auto kNow = std::chrono::sys_days(std::chrono::year(2026) / 12 / 19) + 12h;

JobInfo pingJob(std::chrono::system_clock::time_point at, const std::string& rtt, const std::string& schedule) {
  JobInfo j{"", "ping", "completed", "1 (lab)", "10.0.0.2", "N/A", "N/A", rtt, "N/A", "N/A",
            rtt == "N/A" ? "failed" : "success", FormatJobTime(at), rtt == "N/A" ? "timed out" : "", schedule, ""};
  return j;
}

class Retention : public ::testing::Test {
 protected:
  Retention() { server_.ctx->now = [] { return std::chrono::system_clock::time_point(kNow); }; }
  ServerContext& ctx() { return *server_.ctx; }
  // Written as the server writes a result: the file last changed at the job's time.
  void store(const std::string& key, const JobInfo& j) {
    ASSERT_TRUE(WriteJob(ctx().store, key, j).ok());
    setModified(key, *ParseJobTime(j.Updated));
  }
  void setModified(const std::string& key, std::chrono::system_clock::time_point at) {
    const std::filesystem::path file = ctx().settings.jobsFolder / (key + ".json");
    std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(at));
  }
  // The day tier's figures over everything the series holds.
  RollupSummary allDays() {
    RollupSummary total;
    for (const RollupSeriesInfo& s : ctx().rollups.Series())
      for (const RollupPoint& p : ctx().rollups.Read(s.id, RollupTier::kDay, JobTime{}, ToJobTime(ctx().Now()) + 24h))
        total.Merge(p.summary);
    return total;
  }

  test::TempFolder rollups_{"pv-rollups-"};
  test::TestServer server_{{}, ContextSettings{.rollupsFolder = rollups_.path() / "rollups"}};
};

TEST_F(Retention, FirstOpeningTakesEveryFinalJobAndExpiredFilesLeaveTheirFiguresBehind) {
  const auto now = std::chrono::system_clock::time_point(kNow);
  // 40 and 35 days old, scheduled and one-off; one recent; one pending speed job; one failure.
  store("1/a", pingJob(now - 40 * 24h, "2.5 ms", "s1"));
  store("1/b", pingJob(now - 35 * 24h, "N/A", "s1"));
  store("1/c", pingJob(now - 40 * 24h, "4 ms", ""));
  store("1/d", pingJob(now - 1h, "3 ms", "s1"));
  setModified("1/d", now - 40 * 24h);  // an old change time alone does not remove a recent job
  store("2/e", JobInfo{"", "speed", "pending", "1 (lab)", "2 (edge)", "", "5", "", "", "", "", FormatJobTime(now - 50 * 24h),
                       "", "s2", ""});
  ASSERT_TRUE(OpenRollups(ctx()).ok());
  const RollupSummary before = allDays();
  EXPECT_EQ(before.count, 4u);
  EXPECT_EQ(before.failures, 1u);
  EXPECT_FLOAT_EQ(before.min, 2.5f);
  EXPECT_FLOAT_EQ(before.max, 4.0f);

  // Scheduled runs past 30 days go; the one-off job and the pending one stay.
  RetentionPass pass = ApplyRetention(ctx());
  EXPECT_EQ(pass.jobFiles, 2u);
  EXPECT_EQ(pass.unremoved, 0u);
  EXPECT_FALSE(ReadJob(ctx().store, "1/a").report.ok);
  EXPECT_FALSE(ReadJob(ctx().store, "1/b").report.ok);
  EXPECT_TRUE(ReadJob(ctx().store, "1/c").report.ok);
  EXPECT_TRUE(ReadJob(ctx().store, "2/e").report.ok);
  EXPECT_EQ(ctx().index.Counts()[0][0], 2u);  // the stored counts: two ping successes left
  EXPECT_EQ(ctx().index.Counts()[0][1], 0u);
  EXPECT_EQ(ctx().index.Counts()[2][2], 1u);  // and the pending speed job
  const RollupSummary after = allDays();
  EXPECT_EQ(after.count, before.count);
  EXPECT_EQ(after.failures, before.failures);
  EXPECT_EQ(after.buckets, before.buckets);

  // A setting for one-off jobs removes them too; the figures still stay.
  ctx().retention.oneOffRaw = 30 * 24h;
  EXPECT_EQ(ApplyRetention(ctx()).jobFiles, 1u);
  EXPECT_EQ(allDays().count, 4u);

  // A later opening finds the folder and takes nothing twice.
  RollupStore again;
  ASSERT_TRUE(again.Open(ctx().settings.rollupsFolder).ok());
  std::uint32_t count = 0;
  for (const auto& s : again.Series())
    for (const auto& p : again.Read(s.id, RollupTier::kHour, JobTime{}, ToJobTime(now) + 1h)) count += p.summary.count;
  EXPECT_EQ(count, 4u);
}

TEST_F(Retention, AJobStoredByADispatchReachesTheRollups) {
  ASSERT_TRUE(OpenRollups(ctx()).ok());
  // A port nothing listens on: the agent does not take the test, and the failed job is a result.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  const Agent agent{.ID = "1", .Name = "lab", .FQDN = "127.0.0.1", .Port = std::to_string(ntohs(a.sin_port)),
                    .AuthToken = SealAgentToken(ctx(), "token").value()};
  const DispatchOutcome out = TestPing(ctx(), agent, "10.0.0.9", "s1");
  ASSERT_FALSE(out.jobID.empty());
  const auto series = ctx().rollups.Series();
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].series.destination, "10.0.0.9");
  const auto minutes = ctx().rollups.Read(series[0].id, RollupTier::kMinute, ToJobTime(ctx().Now()) - 1h,
                                          ToJobTime(ctx().Now()) + 1h);
  ASSERT_EQ(minutes.size(), 1u);
  EXPECT_EQ(minutes[0].summary.failures, 1u);
  EXPECT_DOUBLE_EQ(*minutes[0].summary.LossPercent(), 100.0);
}

TEST(RetentionFlags, OutOfRangeDaysFallBackToTheirDefaults) {
  RetentionFlags f;
  f.scheduledDays = 7;
  f.oneOffDays = -1;
  f.minuteDays = kMaxRetentionDays + 1;
  const RetentionSettings s = RetentionFromFlags(f);
  EXPECT_EQ(s.scheduledRaw, std::chrono::hours(24 * 7));
  EXPECT_EQ(s.oneOffRaw, std::chrono::hours(0));
  EXPECT_EQ(s.tiers.minute, std::chrono::hours(24 * 90));
  EXPECT_EQ(s.tiers.hour, std::chrono::hours(24 * 730));
  EXPECT_EQ(s.tiers.day, std::chrono::hours(0));
}

}  // namespace
}  // namespace pv::server
