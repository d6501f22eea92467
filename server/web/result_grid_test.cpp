// The grids: cells by test type, source and destination (an agent where the address is one
// agent's), ports of connect tests, the reason of a failure and staleness.
#include "server/web/result_grid.h"

#include <gtest/gtest.h>

#include "common/testing/temp_folder.h"
#include "server/jobs/job_files.h"

namespace pv::server {
namespace {

using std::chrono::minutes;

// Writes job records into a temporary store, lets the job index pick them up and compares the
// finished grids with the expected labels, values and links. All ages count back from this fixed
// time, which is also passed to BuildGrids as now, so staleness doesn't depend on the real clock.
// The agents of the fixture share an address on purpose, to exercise the choice between agent and
// plain address.
const JobTime kNow = *ParseJobTime("2026-12-18T12:00:00Z");

std::string minutesBefore(int m) {
  return FormatJobTime(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>((kNow - minutes(m)).time_since_epoch())));
}

class ResultGridTest : public ::testing::Test {
 protected:
  // Stores one record whose defaults of "N/A" stand for values that were not measured. A speed
  // test gets its throughput only on success.
  void put(const std::string& key, const std::string& type, const std::string& source, const std::string& dest,
           const std::string& status, int minutesAgo, const std::string& rtt = "N/A", const std::string& port = "N/A",
           const std::string& reason = "") {
    JobInfo j;
    j.Type = type;
    j.State = type == "speed" ? "complete" : "completed";
    j.Source = source;
    j.Destination = dest;
    j.Port = port;
    j.RTT = rtt;
    j.Speed = type == "speed" && status == "success" ? "941.2 Mbps" : "N/A";
    j.Status = status;
    j.Updated = minutesBefore(minutesAgo);
    j.Reason = reason;
    ASSERT_TRUE(WriteJob(store_, key, j).ok());
  }
  std::vector<GridSection> grids(const std::vector<Schedule>& schedules = {}) {
    return BuildGrids(index_.Latest(), index_.Pairs(), agents_, schedules, kNow);
  }
  // The index is attached while the store is still empty, so the tests rely on it noticing the
  // records that put writes later.
  void SetUp() override { index_.Attach(store_); }

  test::TempFolder dir_;
  // Must stay below dir_: members are built in this order and destroyed in reverse, so the folder
  // exists for as long as the store does.
  KVStore store_{dir_.path() / "jobs"};
  JobIndex index_;
  // Agents 2 and 10 differ only by port at the same address, and agent 10 has no name, so its
  // label falls back to the address.
  std::vector<Agent> agents_{{.ID = "1", .Name = "lab", .FQDN = "10.0.0.1", .Port = "8443"},
                             {.ID = "2", .Name = "edge", .FQDN = "10.0.0.2", .Port = "8443"},
                             {.ID = "10", .Name = "", .FQDN = "10.0.0.2", .Port = "9443"}};
};

TEST_F(ResultGridTest, PingAndConnectOfOneAddressAreSeparateCells) {
  // Agent 1 pings edge's address (well) and connects to port 1 of it (refused).
  agents_.pop_back();
  put("1/a", "ping", "1 (lab)", "10.0.0.2", "success", 3, "0.076515 ms");
  put("1/b", "connect", "1 (lab)", "10.0.0.2", "failed", 2, "N/A", "1", "connection refused");
  put("2/c", "speed", "1 (lab)", "2 (edge)", "success", 90, "30 ms");
  const std::vector<GridSection> g = grids();
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].Type, "ping");
  EXPECT_EQ(g[1].Type, "connect");
  EXPECT_EQ(g[2].Type, "speed");
  // The address is agent 2's, so every grid names the agent.
  ASSERT_EQ(g[0].Columns.size(), 1u);
  EXPECT_EQ(g[0].Columns[0].Destination, "2 (edge)");
  EXPECT_EQ(g[1].Columns[0].Destination, "2 (edge):1");
  EXPECT_EQ(g[2].Columns[0].Destination, "2 (edge)");
  const GridCell& ping = g[0].Rows.at(0).Cells.at(0);
  EXPECT_EQ(g[0].Rows[0].Source, "1 (lab)");
  EXPECT_EQ(ping.State, "up");
  EXPECT_EQ(ping.Value, "0.0765 ms");
  EXPECT_EQ(ping.Link, "/history?type=ping&source=1&agent=2");
  const GridCell& connect = g[1].Rows.at(0).Cells.at(0);
  EXPECT_EQ(connect.State, "down");
  EXPECT_EQ(connect.Reason, "connection refused");
  EXPECT_EQ(connect.Link, "/history?type=connect&source=1&agent=2&port=1");
  // Searches for a part of the title because the age follows it.
  EXPECT_NE(connect.Title.find("Connect from 1 (lab) to 2 (edge):1: down (connection refused)"), std::string::npos)
      << connect.Title;
  // The record also has a round trip of 30 ms, but the throughput takes precedence.
  EXPECT_EQ(g[2].Rows[0].Cells[0].Value, "941 Mbps");
}

TEST_F(ResultGridTest, AnAddressOfSeveralAgentsStaysAnAddressUnlessThePortNamesOne) {
  put("1/a", "ping", "1 (lab)", "10.0.0.2", "success", 3, "1.5 ms");
  // A recorded 0 ms is shown as "< 1 ms" below, not as zero.
  put("1/b", "connect", "1 (lab)", "10.0.0.2", "success", 3, "0 ms", "9443");
  put("1/c", "connect", "1 (lab)", "10.0.0.2", "success", 4, "2 ms", "443");
  put("1/d", "connect", "1 (lab)", "10.0.0.2", "success", 5, "7 ms");  // no port recorded
  put("1/e", "ping", "9 (gone)", "example.org", "failed", 5);           // a deleted source agent
  const std::vector<GridSection> g = grids();
  ASSERT_EQ(g.size(), 2u);
  ASSERT_EQ(g[0].Columns.size(), 2u);
  EXPECT_EQ(g[0].Columns[0].Destination, "10.0.0.2");
  EXPECT_EQ(g[0].Columns[1].Destination, "example.org");
  ASSERT_EQ(g[0].Rows.size(), 2u);
  EXPECT_EQ(g[0].Rows[1].Source, "9 (gone)");
  // No agent 9 is registered, so the whole source text is the key and its space and brackets are
  // percent-encoded. The row comes second because "9 (gone)" is not a number and sorts after "1".
  EXPECT_EQ(g[0].Rows[1].Cells[1].Link, "/history?type=ping&source=9%20%28gone%29&host=example.org");
  EXPECT_EQ(g[0].Rows[1].Cells[0].State, "none");
  // Connect: the port 9443 is agent 10's; 443 and no port stay with the address.
  std::vector<std::string> columns;
  for (const GridColumn& c : g[1].Columns) columns.push_back(c.Destination);
  // The agent's column comes first, then the bare address, then the address with a port.
  EXPECT_EQ(columns, (std::vector<std::string>{"10 (10.0.0.2):9443", "10.0.0.2", "10.0.0.2:443"}));
  EXPECT_EQ(g[1].Rows[0].Cells[0].Value, "< 1 ms");
  EXPECT_EQ(g[1].Rows[0].Cells[1].Value, "7 ms");
}

TEST_F(ResultGridTest, StaleAfterTwoIntervalsOfARunningScheduleOrADay) {
  put("1/a", "ping", "1 (lab)", "example.org", "success", 25, "4 ms");
  put("1/b", "ping", "1 (lab)", "gw.lab", "success", 25, "4 ms");
  // 1500 minutes, just over the 1440 that apply without a schedule.
  put("1/c", "ping", "1 (lab)", "db.lab", "success", 25 * 60, "4 ms");
  put("1/d", "speed", "1 (lab)", "2 (edge)", "failed", 25, "N/A", "", "token refused");
  // Counting the paused schedule 2 would limit gw.lab to 20 minutes and make its 25 minute old
  // result stale; schedule 3 allows 30. Schedule 4 names its destination by agent ID and allows
  // the speed test 10 minutes.
  const std::vector<Schedule> schedules = {
      {.ID = "1", .Type = "ping", .Source = "1", .Destination = "example.org", .EveryMinutes = 10},
      {.ID = "2", .Type = "ping", .Source = "1", .Destination = "gw.lab", .EveryMinutes = 10, .Paused = true},
      {.ID = "3", .Type = "ping", .Source = "1", .Destination = "gw.lab", .EveryMinutes = 15},
      {.ID = "4", .Type = "speed", .Source = "1", .DestinationAgent = "2", .EveryMinutes = 5},
  };
  const std::vector<GridSection> g = grids(schedules);
  ASSERT_EQ(g.size(), 2u);
  // Columns: db.lab, example.org, gw.lab.
  const std::vector<GridCell>& ping = g[0].Rows.at(0).Cells;
  ASSERT_EQ(ping.size(), 3u);
  EXPECT_TRUE(ping[0].Stale);   // no schedule: older than a day
  EXPECT_TRUE(ping[1].Stale);   // 25 min > 2 x 10 min
  EXPECT_FALSE(ping[2].Stale);  // the paused schedule does not count; 25 min < 2 x 15 min
  EXPECT_NE(ping[1].Title.find("stale: no result for more than 20 minutes"), std::string::npos) << ping[1].Title;
  EXPECT_EQ(ping[1].Age, "25 min ago");
  const GridCell& speed = g[1].Rows.at(0).Cells.at(0);
  // A failed result goes stale like a successful one and keeps its state and reason.
  EXPECT_TRUE(speed.Stale);
  EXPECT_EQ(speed.State, "down");
  EXPECT_EQ(speed.Reason, "token refused");
}

TEST_F(ResultGridTest, ARenamedAgentIsOneRowWithItsNewestResult) {
  // Both source texts begin with the ID 1, so they become one target. The result from 5 minutes
  // ago replaces the failure from 30 minutes ago, and the row carries the agent's current name.
  put("1/a", "ping", "1 (old name)", "gw.lab", "failed", 30, "N/A", "N/A", "no answer");
  put("1/b", "ping", "1 (lab)", "gw.lab", "success", 5, "3.25 ms");
  const std::vector<GridSection> g = grids();
  ASSERT_EQ(g.size(), 1u);
  ASSERT_EQ(g[0].Rows.size(), 1u);
  EXPECT_EQ(g[0].Rows[0].Source, "1 (lab)");
  EXPECT_EQ(g[0].Rows[0].Cells.at(0).Value, "3.25 ms");
}

}  // namespace
}  // namespace pv::server
