// The roll-up tiers: figures of each tier against a direct computation, folds kept across a
// reopening, late results, recovery after a kill -9 during appends, and expiry.
#include "server/jobs/rollup_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

using namespace std::chrono_literals;

// 2026-12-01T00:00:00Z
const JobTime kStart = JobTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1).time_since_epoch());
const RollupSeries kPing{JobKind::kPing, "1 (lab)", "10.0.0.2", ""};

std::uint32_t onlySeries(const RollupStore& store) {
  const auto all = store.Series();
  return all.size() == 1 ? all[0].id : 0;
}

// Three days of one result a minute: the value cycles, every 17th fails.
struct Fixture {
  test::TempFolder folder{"pv-rollup-test-"};
  std::vector<std::pair<JobTime, RollupSample>> results;

  Fixture() {
    for (int i = 0; i < 3 * 1440; ++i) {
      RollupSample s;
      s.failed = i % 17 == 0;
      if (!s.failed) s.value = 1.0 + (i * 7 % 23) * 0.25;
      s.lossPercent = s.failed ? 100 : 0;
      results.emplace_back(kStart + std::chrono::minutes(i), s);
    }
  }
  // The direct summary of the results in [from, to).
  RollupSummary direct(JobTime from, JobTime to) const {
    RollupSummary s;
    for (const auto& [at, r] : results)
      if (at >= from && at < to) s.Add(r);
    return s;
  }
};

void expectSame(const RollupSummary& got, const RollupSummary& want, const std::string& what) {
  EXPECT_EQ(got.count, want.count) << what;
  EXPECT_EQ(got.failures, want.failures) << what;
  EXPECT_EQ(got.min, want.min) << what;
  EXPECT_EQ(got.max, want.max) << what;
  EXPECT_EQ(got.buckets, want.buckets) << what;
  EXPECT_EQ(got.lossHundredths, want.lossHundredths) << what;
}

TEST(RollupStore, EachTierHoldsTheFiguresOfItsPeriodsAcrossAReopening) {
  Fixture f;
  {
    RollupStore store;
    ASSERT_TRUE(store.Open(f.folder.path()).ok());
    for (const auto& [at, r] : f.results) ASSERT_TRUE(store.Add(kPing, at, r, at).ok());
  }
  // Reopened: the last hour and day were never folded and come back from the minutes.
  RollupStore store;
  Result<RollupOpening> opened = store.Open(f.folder.path());
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(opened->cutFiles, 0u);
  const std::uint32_t id = onlySeries(store);
  ASSERT_NE(id, 0u);
  const JobTime end = kStart + 72h;
  const auto minutes = store.Read(id, RollupTier::kMinute, kStart + 90min, kStart + 95min);
  ASSERT_EQ(minutes.size(), 5u);
  EXPECT_EQ(minutes[0].start, kStart + 90min);
  expectSame(minutes[2].summary, f.direct(kStart + 92min, kStart + 93min), "minute");
  const auto hours = store.Read(id, RollupTier::kHour, kStart, end);
  ASSERT_EQ(hours.size(), 72u);
  for (std::size_t h : {0u, 23u, 71u})
    expectSame(hours[h].summary, f.direct(kStart + std::chrono::hours(h), kStart + std::chrono::hours(h + 1)),
               "hour " + std::to_string(h));
  const auto days = store.Read(id, RollupTier::kDay, kStart - 24h, end + 24h);
  ASSERT_EQ(days.size(), 3u);
  for (std::size_t d = 0; d < 3; ++d)
    expectSame(days[d].summary, f.direct(kStart + std::chrono::hours(24 * d), kStart + std::chrono::hours(24 * (d + 1))),
               "day " + std::to_string(d));

  // A later opening reads only the minute files written since the last one checked them, and
  // those the open periods need (the last day's): the figures stay.
  {
    RollupStore third;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(f.folder.path() / std::to_string(id)))
      if (e.path().filename().string().starts_with("m-"))
        std::filesystem::last_write_time(e.path(), std::filesystem::file_time_type::clock::now() - 48h, ec);
    Result<RollupOpening> again = third.Open(f.folder.path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->skippedFiles, 2u);
    const auto sameDays = third.Read(id, RollupTier::kDay, kStart, end);
    ASSERT_EQ(sameDays.size(), 3u);
    expectSame(sameDays[2].summary, days[2].summary, "the open day after a reopening");
  }

  // A late result for a folded hour and day is merged into both on reading.
  ASSERT_TRUE(store.Add(kPing, kStart + 30s, {false, 50.0, 0}, end).ok());
  EXPECT_EQ(store.Read(id, RollupTier::kHour, kStart, kStart + 1h).at(0).summary.count, 61u);
  EXPECT_EQ(store.Read(id, RollupTier::kDay, kStart, kStart + 24h).at(0).summary.max, 50.0f);
  EXPECT_EQ(store.Read(id, RollupTier::kMinute, kStart, kStart + 1min).at(0).summary.count, 2u);
}

// Appends as a server would, until killed.
[[noreturn]] void appendForever(const std::filesystem::path& folder) {
  RollupStore store;
  if (!store.Open(folder).ok()) _exit(3);
  for (int i = 0;; ++i) {
    const JobTime at = kStart + std::chrono::seconds(i);
    if (!store.Add({JobKind::kPing, "1 (lab)", "host" + std::to_string(i % 3), ""}, at, {false, 1.0 + i % 5, 0}, at)
             .ok())
      _exit(4);
  }
}

TEST(RollupStore, AKillDuringAppendsLeavesAStoreThatRecoversToItsLastWholeRecord) {
  test::TempFolder folder("pv-rollup-kill-");
  for (int round = 0; round < 3; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) appendForever(folder.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the appender ended by itself: " << status;
  }
  // A record cut in half, as a write cut short by a full disk or a power loss leaves it.
  const auto series = [&] {
    RollupStore s;
    EXPECT_TRUE(s.Open(folder.path()).ok());
    return s.Series();
  }();
  ASSERT_EQ(series.size(), 3u);
  const auto minuteFile = folder.path() / std::to_string(series[0].id) / "m-2026-12-01";
  std::string frame;
  AppendFrame(frame, std::string_view("r\x05\x02\x00\x00\x80?\x00", 8));
  { std::ofstream(minuteFile, std::ios::app | std::ios::binary) << frame.substr(0, frame.size() - 3); }

  RollupStore store;
  Result<RollupOpening> opened = store.Open(folder.path());
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_GE(opened->cutFiles, 1u);
  EXPECT_GE(opened->cutBytes, frame.size() - 3);
  std::uint64_t minutes = 0, hours = 0, days = 0;
  for (const auto& s : store.Series()) {
    for (const auto& p : store.Read(s.id, RollupTier::kMinute, kStart, kStart + 72h)) minutes += p.summary.count;
    for (const auto& p : store.Read(s.id, RollupTier::kHour, kStart, kStart + 72h)) hours += p.summary.count;
    for (const auto& p : store.Read(s.id, RollupTier::kDay, kStart, kStart + 72h)) days += p.summary.count;
  }
  EXPECT_GT(minutes, 100u);
  // A kill between a late result's minute record and its hour or day record costs that one
  // result in the coarser tier: at most one a kill.
  EXPECT_LE(minutes - hours, 3u);
  EXPECT_LE(minutes - days, 3u);
  EXPECT_LE(hours, minutes);
  EXPECT_LE(days, minutes);
  // Appends go on after the last whole record and read back.
  const JobTime later = kStart + 70h;
  ASSERT_TRUE(store.Add({JobKind::kPing, "1 (lab)", "host0", ""}, later, {false, 9.0, 0}, later).ok());
  std::uint64_t after = 0;
  for (const auto& s : store.Series())
    for (const auto& p : store.Read(s.id, RollupTier::kMinute, kStart, kStart + 72h)) after += p.summary.count;
  EXPECT_EQ(after, minutes + 1);
}

TEST(RollupStore, ExpiryRemovesWholeFilesPastEachTiersRetention) {
  Fixture f;
  RollupStore store;
  ASSERT_TRUE(store.Open(f.folder.path()).ok());
  for (const auto& [at, r] : f.results) ASSERT_TRUE(store.Add(kPing, at, r, at).ok());
  const std::uint32_t id = onlySeries(store);
  const JobTime now = kStart + 72h;
  // One day of minutes kept: the first two days' files go, their hours and days stay.
  TierRetention keep{24h, std::chrono::hours(0), std::chrono::hours(0)};
  EXPECT_EQ(store.Expire(now, keep), 2u);
  EXPECT_TRUE(store.Read(id, RollupTier::kMinute, kStart, kStart + 48h).empty());
  EXPECT_EQ(store.Read(id, RollupTier::kMinute, kStart + 48h, now).size(), 1440u);
  EXPECT_EQ(store.Read(id, RollupTier::kHour, kStart, now).size(), 72u);
  // A kept day tier of one day: the older days leave the file, the newest stays.
  keep.day = 48h;
  store.Expire(now, keep);
  const auto days = store.Read(id, RollupTier::kDay, kStart, now);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].start, kStart + 24h);
}

}  // namespace
}  // namespace pv::server
