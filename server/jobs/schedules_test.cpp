// Schedules: when one is due, what a pause or a deleted agent does, and their file.
#include "server/jobs/schedules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

JobTime at(const char* text) { return *ParseJobTime(text); }
std::string utc(JobTime t) {
  // Compared as points in time, so the server's local offset does not matter.
  return std::to_string(t.time_since_epoch().count());
}
std::string when(const std::string& text) { return utc(*ParseJobTime(text)); }

TEST(ScheduleRules, NextRunKeepsTheRhythmAndSkipsMissedRuns) {
  struct Case {
    const char* next;
    std::int64_t every;
    const char* now;
    const char* want;
  } cases[] = {
      {"2026-12-18T10:05:00Z", 5, "2026-12-18T10:00:00Z", "2026-12-18T10:05:00Z"},  // not due: unchanged
      {"2026-12-18T10:00:00Z", 5, "2026-12-18T10:00:00Z", "2026-12-18T10:05:00Z"},  // due exactly
      {"2026-12-18T10:00:00Z", 5, "2026-12-18T10:00:14Z", "2026-12-18T10:05:00Z"},  // the tick came late
      // The server was stopped for three hours: one run now, then the old rhythm.
      {"2026-12-18T10:00:00Z", 5, "2026-12-18T13:02:00Z", "2026-12-18T13:05:00Z"},
      {"2026-12-18T10:00:00Z", 1440, "2026-12-20T09:00:00Z", "2026-12-20T10:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(utc(NextRunAfter(at(c.next), c.every, at(c.now))), when(c.want)) << c.now;
}

TEST(ScheduleRules, DecideRunsPausesAndWaits) {
  const std::vector<Agent> agents = {Agent{"1", "lab", "", "", "lab.example", "8443"},
                                     Agent{"2", "edge", "", "", "edge.example", "8443"}};
  Result<Schedule> made =
      MakeSchedule("speed", "1", "2", "", "", "5", "10", at("2026-12-18T10:00:00Z"));
  ASSERT_TRUE(made.ok());
  Schedule s = *made;

  Decision d = Decide(s, agents, at("2026-12-18T10:00:10Z"));  // new: due at once
  EXPECT_TRUE(d.run);
  EXPECT_EQ(d.source->FQDN, "lab.example");
  EXPECT_EQ(d.destination->ID, "2");
  EXPECT_EQ(when(s.LastRun), when("2026-12-18T10:00:10Z"));
  EXPECT_EQ(when(s.NextRun), when("2026-12-18T10:10:00Z"));
  EXPECT_FALSE(Decide(s, agents, at("2026-12-18T10:09:59Z")).run);

  Pause(s);
  EXPECT_FALSE(Decide(s, agents, at("2026-12-18T11:00:00Z")).run);
  Resume(s, at("2026-12-18T11:00:00Z"));
  EXPECT_TRUE(Decide(s, agents, at("2026-12-18T11:00:05Z")).run);

  // The fetching agent is deleted: the next due run pauses it with the reason.
  const std::vector<Agent> onlyOne = {agents[0]};
  EXPECT_FALSE(Decide(s, onlyOne, at("2026-12-18T11:05:00Z")).run);  // not due yet: nothing said
  EXPECT_FALSE(s.Paused);
  EXPECT_FALSE(Decide(s, onlyOne, at("2026-12-18T11:10:05Z")).run);
  EXPECT_TRUE(s.Paused);
  EXPECT_EQ(s.PauseReason, "Paused: agent 2 has been deleted");
  Resume(s, at("2026-12-18T12:00:00Z"));
  EXPECT_EQ(s.PauseReason, "");
  Schedule ping = *MakeSchedule("ping", "3", "", "example.org", "", "", "1", at("2026-12-18T10:00:00Z"));
  Decide(ping, agents, at("2026-12-18T10:00:00Z"));
  EXPECT_EQ(ping.PauseReason, "Paused: agent 3 has been deleted");
}

TEST(ScheduleRules, TheFormsRepeatMustBeInRange) {
  for (const char* bad : {"0", "1441", "", "five", "-5"}) {
    Result<Schedule> r = MakeSchedule("ping", "1", "", "h", "", "", bad, at("2026-12-18T10:00:00Z"));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.message(), "Repeat every must be from 1 to 1440 minutes");
  }
  EXPECT_TRUE(MakeSchedule("connect", "1", "", "h", "443", "", "1440", at("2026-12-18T10:00:00Z")).ok());
  EXPECT_FALSE(MakeSchedule("dns", "1", "", "h", "", "", "5", at("2026-12-18T10:00:00Z")).ok());
}

TEST(ScheduleFile, MissingInvalidAndUnreadableFiles) {
  test::TempFolder dir;
  const fs::path file = dir.path() / "schedules.json";
  ScheduleStore store;
  ASSERT_TRUE(store.Load(file).ok());
  EXPECT_TRUE(store.Snapshot().empty());
  EXPECT_EQ(store.Add(*MakeSchedule("ping", "1", "", "h", "", "", "5", at("2026-12-18T10:00:00Z"))).value(), "1");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back after a restart; the next ID follows the highest ever given.
  ASSERT_TRUE(store.Load(file).ok());
  ASSERT_EQ(store.Snapshot().size(), 1u);
  ASSERT_TRUE(store.Update([](ScheduleFile& f) { return f.Schedules.clear(), true; }).ok());
  EXPECT_EQ(store.Add(*MakeSchedule("ping", "1", "", "h", "", "", "5", at("2026-12-18T10:00:00Z"))).value(), "2");

  // Not JSON: an empty list, and the file kept aside at the first save.
  std::ofstream(file) << "{\"Schedules\": [";
  ASSERT_TRUE(store.Load(file).ok());
  EXPECT_TRUE(store.Snapshot().empty());
  ASSERT_TRUE(store.Add(*MakeSchedule("ping", "1", "", "h", "", "", "5", at("2026-12-18T10:00:00Z"))).ok());
  std::ifstream kept(dir.path() / "schedules.json.invalid");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"Schedules\": [");

  // Present but not readable as a file: an error, and nothing changes.
  const fs::path folder = dir.path() / "other" / "schedules.json";
  fs::create_directories(folder);
  Status s = store.Load(folder);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("Unable to read schedules.json:", 0), 0u) << s.message();
  EXPECT_EQ(store.Snapshot().size(), 1u);

  // A save that fails says so and undoes the change, unless asked to keep it.
  ASSERT_TRUE(store.Load(dir.path() / "gone" / "schedules.json").ok());
  Result<std::string> unsaved = store.Add(*MakeSchedule("ping", "1", "", "h", "", "", "5", at("2026-12-18T10:00:00Z")));
  ASSERT_FALSE(unsaved.ok());
  EXPECT_EQ(unsaved.message().rfind("Unable to save schedules.json:", 0), 0u) << unsaved.message();
  EXPECT_TRUE(store.Snapshot().empty());
  EXPECT_FALSE(store.Update([](ScheduleFile& f) { return f.Schedules.emplace_back(), true; }, true).ok());
  EXPECT_EQ(store.Snapshot().size(), 1u) << "kept in memory as asked";
}

}  // namespace
}  // namespace pv::server
