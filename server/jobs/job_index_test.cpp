// The job index: decoding, queries, the latest results and the pending set.
#include "server/jobs/job_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "common/testing/temp_folder.h"
#include "server/jobs/job_files.h"

namespace pv::server {
namespace {

TEST(JobIndexValues, ReadsRttAndSpeedTexts) {
  struct Case {
    const char* text;
    double rtt;    // < 0: none
    double speed;  // < 0: none
  } cases[] = {
      {"12.3456 ms", 12.3456, -1}, {"0.85 ms", 0.85, -1}, {"N/A", -1, -1},    {"", -1, -1},
      {"12 ms x", -1, -1},         {"-3 ms", -1, -1},     {"8.0 Mbps", -1, 8e6}, {"992 bps", -1, 992},
      {"1.5 Gbps", -1, 1.5e9},     {"Unknown", -1, -1},   {"1.0 Xbps", -1, -1}, {"1.0 Mb", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RttMilliseconds(c.text).value_or(-1), c.rtt) << c.text;
    EXPECT_DOUBLE_EQ(SpeedBitsPerSecond(c.text).value_or(-1), c.speed) << c.text;
  }
  // Sizes as the records write them: binary multiples under decimal-looking letters.
  for (auto [text, bytes] : {std::pair{"1.5 KB", 1536.0}, {"1023 B", 1023.0}, {"1.0 GB", 1073741824.0},
                             {"Unknown", -1.0}, {"N/A", -1.0}, {"1.0 KiB", -1.0}, {"2 XB", -1.0}}) {
    EXPECT_DOUBLE_EQ(SizeBytes(text).value_or(-1), bytes) << text;
  }
  for (auto [text, port] : {std::pair{"443", "443"}, {"N/A", ""}, {"", ""}, {"0", ""}, {"080", ""}, {"65536", ""},
                            {"65535", "65535"}, {"+1", ""}}) {
    EXPECT_EQ(RecordedPort(text), port) << text;
  }
}

TEST(JobIndexValues, ParsesJobTimesWithOffsets) {
  using namespace std::chrono;
  const JobTime utc = *ParseJobTime("2026-12-18T21:05:08.5Z");
  EXPECT_EQ(utc.time_since_epoch(), duration_cast<microseconds>(sys_days(2026y / 12 / 18).time_since_epoch() +
                                                                hours(21) + minutes(5) + seconds(8) +
                                                                milliseconds(500)));
  EXPECT_EQ(*ParseJobTime("2026-12-18T22:05:08.5+01:00"), utc);
  EXPECT_EQ(*ParseJobTime("2026-12-18T20:35:08.500000999-00:30"), utc);
  EXPECT_TRUE(ParseJobTime(kZeroJobTime).has_value());
  EXPECT_FALSE(ParseJobTime("2026-02-30T00:00:00Z"));
  EXPECT_FALSE(ParseJobTime("2026-12-18T21:05:08"));
  EXPECT_EQ(LeadingID("3 (lab west)"), "3");
  EXPECT_EQ(LeadingID("example.com"), "example.com");
}

JobInfo job(const char* type, const char* source, const char* dest, const char* rtt, const char* status,
            const char* updated, const char* speed = "N/A") {
  JobInfo j;
  j.Type = type;
  j.State = std::string(type) == "speed" ? "complete" : "completed";
  j.Source = source;
  j.Destination = dest;
  j.RTT = rtt;
  j.Speed = speed;
  j.Status = status;
  j.Updated = updated;
  return j;
}

class JobIndexTest : public ::testing::Test {
 protected:
  void put(const std::string& key, const JobInfo& j) { ASSERT_TRUE(WriteJob(store_, key, j).ok()); }
  std::vector<std::string> keys(const JobFilter& f, std::size_t offset = 0, std::size_t limit = 100) {
    std::vector<std::string> out;
    for (const IndexedJob& j : index_.Select(f, offset, limit).jobs) out.push_back(j.key);
    return out;
  }

  test::TempFolder dir_;
  KVStore store_{dir_.path() / "jobs"};
  JobIndex index_;
};

TEST_F(JobIndexTest, BuildsFromFilesThenFollowsWritesAndErases) {
  put("1/a", job("ping", "1 (lab)", "h1", "5 ms", "success", "2026-12-18T10:00:00Z"));
  ASSERT_TRUE(store_.Write("1/broken", "{not json").ok());
  index_.Attach(store_);
  EXPECT_EQ(index_.Size(), 2u);
  EXPECT_EQ(index_.Counts()[0][0], 1u);  // ping, success
  EXPECT_EQ(index_.Counts()[3][3], 1u);  // the broken file: other, other

  put("1/b", job("ping", "1 (lab)", "h1", "N/A", "failed", "2026-12-18T11:00:00Z"));
  EXPECT_EQ(keys({}), (std::vector<std::string>{"1/b", "1/a", "1/broken"}));
  // A rewrite replaces the entry; an erase removes it.
  put("1/a", job("ping", "1 (lab)", "h1", "7 ms", "success", "2026-12-18T12:00:00Z"));
  EXPECT_EQ(keys({}).front(), "1/a");
  ASSERT_TRUE(store_.Erase("1/broken").ok());
  EXPECT_EQ(index_.Size(), 2u);
  // A failed erase changes nothing.
  EXPECT_FALSE(store_.Erase("1/missing").ok());
  EXPECT_EQ(index_.Size(), 2u);

  // A fresh build from the files agrees with the followed index.
  JobIndex rebuilt;
  rebuilt.Build(store_);
  EXPECT_EQ(rebuilt.Size(), 2u);
  EXPECT_EQ(rebuilt.Select({}, 0, 10).jobs.front().rttMs, 7);
}

TEST_F(JobIndexTest, FiltersOrdersAndPages) {
  index_.Attach(store_);
  put("1/p1", job("ping", "1 (lab)", "h1", "5 ms", "success", "2026-12-18T10:00:00Z"));
  put("1/p2", job("ping", "1 (lab)", "h2", "6 ms", "success", "2026-12-18T11:00:00+01:00"));  // 10:00Z
  put("2/c1", job("connect", "2 (edge)", "h1", "9 ms", "success", "2026-12-18T12:00:00Z"));
  put("2/s1", job("speed", "3 (far)", "2 (edge)", "35 ms", "success", "2026-12-18T13:00:00Z", "8.0 Mbps"));
  JobInfo pending = job("speed", "3 (far)", "2 (edge)", "", "", "");
  pending.State = "pending";
  put("2/s2", pending);

  struct Case {
    JobFilter filter;
    std::vector<std::string> keys;
  } cases[] = {
      {{}, {"2/s1", "2/c1", "1/p1", "1/p2", "2/s2"}},  // equal times by key; no time last
      {{.type = "ping"}, {"1/p1", "1/p2"}},
      {{.type = "other"}, {}},
      {{.source = "1"}, {"1/p1", "1/p2"}},
      {{.source = "2 (edge)"}, {"2/c1"}},
      {{.destination = "2"}, {"2/s1", "2/s2"}},
      {{.destination = "h1"}, {"2/c1", "1/p1"}},
      {{.since = ParseJobTime("2026-12-18T12:00:00Z")}, {"2/s1", "2/c1"}},
      {{.until = ParseJobTime("2026-12-18T12:00:00Z")}, {"1/p1", "1/p2"}},
      {{.type = "speed", .source = "3", .destination = "2"}, {"2/s1", "2/s2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys(c.filter), c.keys) << c.filter.type << c.filter.source;

  EXPECT_EQ(keys({}, 1, 2), (std::vector<std::string>{"2/c1", "1/p1"}));
  EXPECT_EQ(keys({}, 5, 2), std::vector<std::string>{});
  EXPECT_EQ(index_.Select({}, 4, 10).total, 5u);
}

TEST_F(JobIndexTest, LatestPerPairAndKind) {
  index_.Attach(store_);
  put("1/a", job("ping", "1 (lab)", "h1", "5 ms", "success", "2026-12-18T10:00:00Z"));
  put("1/b", job("ping", "1 (lab)", "h1", "N/A", "failed", "2026-12-18T11:00:00Z"));
  put("1/c", job("connect", "1 (lab)", "h1", "8 ms", "success", "2026-12-18T09:00:00Z"));
  put("2/s", job("speed", "3 (far)", "2 (edge)", "35 ms", "success", "2026-12-18T08:00:00Z", "1.0 Kbps"));
  JobInfo pending = job("speed", "3 (far)", "2 (edge)", "", "", "");
  put("2/t", pending);

  const std::vector<PairLatest> latest = index_.Latest();
  ASSERT_EQ(latest.size(), 3u);
  const std::vector<JobPair> pairs = index_.Pairs();
  EXPECT_EQ(pairs[latest[0].pair].destination, "h1");
  EXPECT_EQ(latest[0].kind, JobKind::kPing);
  EXPECT_EQ(latest[0].latest.key, "1/b");
  ASSERT_TRUE(latest[0].success);
  EXPECT_EQ(latest[0].success->key, "1/a");
  EXPECT_EQ(latest[1].kind, JobKind::kConnect);
  EXPECT_EQ(latest[2].latest.key, "2/s");  // the pending job has no result yet
  EXPECT_EQ(latest[2].latest.bitsPerSecond, 1000);

  // Connects with recorded ports are one result each; the reason comes along.
  JobInfo refused = job("connect", "1 (lab)", "h1", "N/A", "failed", "2026-12-18T12:00:00Z");
  refused.Port = "1";
  refused.Reason = "connection refused";
  put("1/d", refused);
  const std::vector<PairLatest> withPort = index_.Latest();
  ASSERT_EQ(withPort.size(), 4u);
  EXPECT_EQ(withPort[1].port, "");
  EXPECT_EQ(withPort[2].kind, JobKind::kConnect);
  EXPECT_EQ(withPort[2].port, "1");
  EXPECT_EQ(withPort[2].latest.reason, "connection refused");
}

// A ping result of pair 1 -> `dest` at `hour` o'clock on 2026-12-18.
JobInfo at(int hour, const char* dest = "h1", const char* status = "success") {
  char when[32];
  std::snprintf(when, sizeof when, "2026-12-18T%02d:00:00Z", hour);
  JobInfo j = job("ping", "1 (lab)", dest, std::string(status) == "success" ? "5 ms" : "N/A", status, when);
  j.Schedule = "s1";
  return j;
}

JobTime hour(int h) { return *ParseJobTime("2026-12-18T00:00:00Z") + std::chrono::hours(h); }

TEST_F(JobIndexTest, HoldsTheNewestWithinItsCapAndWindow) {
  index_.SetLimits({.window = std::chrono::hours(10), .maxJobs = 3, .now = [] { return hour(20); }});
  EXPECT_TRUE(index_.Covers(std::nullopt));
  index_.Apply("1/broken", "{not json");  // no time: not past any window, the first to go for the cap
  EXPECT_TRUE(index_.Covers(std::nullopt));
  for (int h : {12, 13, 14, 15, 16}) index_.Apply("1/j" + std::to_string(h), EncodeJobInfo(at(h)));
  JobInfo pending = at(11);
  pending.State = "pending";
  pending.Status = "";
  index_.Apply("1/pending", EncodeJobInfo(pending));
  // The cap holds the three newest; jobs awaiting a result are held beside them.
  EXPECT_EQ(keys({}), (std::vector<std::string>{"1/j16", "1/j15", "1/j14", "1/pending"}));
  EXPECT_EQ(index_.Size(), 4u);
  EXPECT_EQ(index_.CompleteAfter(), hour(13));
  EXPECT_EQ(index_.Pending(), std::vector<std::string>{"1/pending"});
  EXPECT_FALSE(index_.Covers(std::nullopt));
  EXPECT_FALSE(index_.Covers(hour(13)));
  EXPECT_TRUE(index_.Covers(hour(13) + std::chrono::microseconds(1)));
  EXPECT_FALSE(index_.SelectCovered({.since = hour(12)}, 0, 10));
  // Older than the window: dropped at once, yet counted and its cell's latest if newest there.
  index_.Apply("1/old", EncodeJobInfo(at(9, "h2", "failed")));
  EXPECT_EQ(index_.Size(), 4u);
  EXPECT_EQ(index_.Counts()[0][0], 5u);  // ping, success
  EXPECT_EQ(index_.Counts()[0][1], 1u);  // ping, failed
  EXPECT_EQ(index_.Counts()[0][2], 1u);  // ping, none (the pending job)
  const std::vector<PairLatest> latest = index_.Latest();
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[0].latest.key, "1/j16");
  EXPECT_EQ(latest[1].latest.key, "1/old");
  EXPECT_FALSE(latest[1].success);
  // Which tests had results left out: the schedules page says so only for those.
  EXPECT_TRUE(index_.DroppedResults({.destination = "h1"}));
  EXPECT_TRUE(index_.DroppedResults({.type = "ping", .destination = "h2"}));
  EXPECT_FALSE(index_.DroppedResults({.type = "connect"}));
  EXPECT_FALSE(index_.DroppedResults({.destination = "h3"}));
  // A job written late with a time before what is held stays out, so coverage stays true.
  index_.Apply("1/late", EncodeJobInfo(at(13)));
  EXPECT_EQ(index_.Size(), 4u);
  EXPECT_EQ(index_.CompleteAfter(), hour(13));
}

TEST_F(JobIndexTest, CountsStayExactAcrossChangesOfDroppedJobs) {
  index_.SetLimits({.window = std::chrono::hours(100), .maxJobs = 2, .now = [] { return hour(20); }});
  index_.Attach(store_);
  for (int h : {10, 11, 12, 13}) {
    JobInfo j = at(h);
    if (h % 2) j.Degraded = "RTT above 1 ms";
    put("1/j" + std::to_string(h), j);
  }
  ASSERT_EQ(index_.Size(), 2u);  // 1/j12 and 1/j13
  // Erase one dropped job and turn another into a failure: the counts follow the files.
  ASSERT_TRUE(store_.Erase("1/j11").ok());
  put("1/j10", at(10, "h1", "failed"));
  JobIndex fresh;  // counts everything from the files, nothing dropped
  fresh.Build(store_);
  EXPECT_EQ(index_.Counts(), fresh.Counts());
  EXPECT_EQ(index_.DegradedCounts(), fresh.DegradedCounts());
  EXPECT_EQ(index_.Counts()[0][0], 2u);
  EXPECT_EQ(index_.Counts()[0][1], 1u);
  EXPECT_EQ(index_.DegradedCounts()[0], 1u);
  EXPECT_EQ(index_.Size(), 2u);
}

TEST_F(JobIndexTest, ACellWhoseLatestIsErasedLearnsItAgainFromTheFiles) {
  index_.SetLimits({.window = std::chrono::hours(100), .maxJobs = 2, .now = [] { return hour(20); }});
  index_.Attach(store_);
  put("1/a", at(8, "h2"));
  put("1/b", at(9, "h2", "failed"));
  put("1/c", at(10));
  put("1/d", at(11));
  put("1/e", at(12));  // h2's jobs are no longer held
  ASSERT_EQ(index_.Latest().size(), 2u);
  // Erasing h2's latest leaves its cell unknown until the files are read.
  ASSERT_TRUE(store_.Erase("1/b").ok());
  EXPECT_TRUE(index_.NeedsRepair());
  EXPECT_EQ(index_.Latest().size(), 1u);
  index_.RepairCells(store_);
  EXPECT_FALSE(index_.NeedsRepair());
  std::vector<PairLatest> latest = index_.Latest();
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[1].latest.key, "1/a");
  EXPECT_EQ(latest[1].success->key, "1/a");
  // Erasing a held latest falls back to the next held one at once.
  ASSERT_TRUE(store_.Erase("1/e").ok());
  EXPECT_FALSE(index_.NeedsRepair());
  EXPECT_EQ(index_.Latest()[0].latest.key, "1/d");
  // The last file of a cell gone: the cell goes too.
  ASSERT_TRUE(store_.Erase("1/a").ok());
  index_.RepairCells(store_);
  latest = index_.Latest();
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(index_.Pairs()[latest[0].pair].destination, "h1");
}

}  // namespace
}  // namespace pv::server
