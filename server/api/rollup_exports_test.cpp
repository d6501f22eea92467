// The roll-up exports: series chosen by the query, the tier by the window, figures and paging.
#include "server/api/rollup_exports.h"

#include <gtest/gtest.h>

#include "server/testing/server_test_kit.h"

namespace pv::server {
namespace {

using namespace std::chrono_literals;

const auto kNow = std::chrono::sys_days(std::chrono::year(2026) / 12 / 19) + 12h;

class RollupExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx().now = [] { return std::chrono::system_clock::time_point(kNow); };
    ASSERT_TRUE(ctx().rollups.Open(rollups_.path()).ok());
    const JobTime now = ToJobTime(ctx().Now());
    // Three hours back from 09:00: agent 1 to h1 at 2, 4 and 6 ms each hour, one failure in
    // the first; agent 2 to h2 at 50 ms.
    for (int h = 0; h < 3; ++h) {
      const JobTime hour = now - 3h + std::chrono::hours(h);
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ctx().rollups.Add(kOne, hour + std::chrono::minutes(i), {false, 2.0 + 2 * i, 0}, now).ok());
      ASSERT_TRUE(ctx().rollups.Add(kTwo, hour, {false, 50.0, 0}, now).ok());
    }
    ASSERT_TRUE(ctx().rollups.Add(kOne, now - 3h + 30min, {true, std::nullopt, 100}, now).ok());
  }
  ServerContext& ctx() { return *server_.ctx; }
  http::ResponseRecorder get(const http::Handler& h, const std::string& target) {
    http::Request r = test::FormRequest("GET", target);
    http::ResponseRecorder w;
    h(w, r);
    return w;
  }

  const RollupSeries kOne{JobKind::kPing, "1 (lab)", "h1", ""};
  const RollupSeries kTwo{JobKind::kPing, "2 (edge)", "h2", ""};
  test::TempFolder rollups_{"pv-rollup-exports-"};
  test::TestServer server_;
};

TEST_F(RollupExports, OneSeriesByTheHourNewestFirst) {
  http::ResponseRecorder w = get(RollupsCSV(ctx()), "/rest/v1/rollups.csv?type=ping&source=1&tier=1h");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeaders.get("X-Total-Count"), "3");
  const std::string header = std::string(kRollupsCSVHeader) + "\r\n";
  ASSERT_EQ(w.body.substr(0, header.size()), header);
  const std::string rows = w.body.substr(header.size());
  EXPECT_EQ(rows.substr(0, rows.find("\r\n")), "ping,1 (lab),h1,,1h," + FormatJobTime(kNow - 1h) + ",3,0,ms,2,4.039,6,6,0");
  EXPECT_NE(rows.find("ping,1 (lab),h1,,1h," + FormatJobTime(kNow - 3h) + ",4,1,ms,2,4.039,6,6,25\r\n"),
            std::string::npos)
      << rows;
  EXPECT_EQ(rows.find("h2"), std::string::npos);
}

TEST_F(RollupExports, TheWindowPicksTheTierAndPagesOverPeriods) {
  // Within the job files' retention the finest tier is the 1-minute one: 10 + 3 minutes.
  http::ResponseRecorder w = get(RollupsJSON(ctx()), "/rest/v1/rollups?type=ping&limit=2&offset=1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeaders.get("X-Total-Count"), "13");
  EXPECT_EQ(w.body.rfind("{\"total\":13,\"offset\":1,\"limit\":2,\"tier\":\"1m\",\"periods\":[{", 0), 0u) << w.body;
  EXPECT_NE(w.body.find("\"Destination\":\"h1\""), std::string::npos);
  // A window past the 1-minute tier's retention reads the hours.
  ctx().retention.tiers.minute = std::chrono::hours(1);
  ctx().retention.scheduledRaw = std::chrono::hours(1);
  w = get(RollupsJSON(ctx()), "/rest/v1/rollups?destination=h2&since=" +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     (kNow - 5h).time_since_epoch()).count()));
  EXPECT_NE(w.body.find("\"total\":3,\"offset\":0,\"limit\":100,\"tier\":\"1h\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"Min\":50,\"Median\":50,\"P95\":50,\"Max\":50,\"Loss\":0"), std::string::npos) << w.body;
  for (const char* bad : {"tier=5m", "limit=0", "since=yesterday"})
    EXPECT_EQ(get(RollupsJSON(ctx()), std::string("/rest/v1/rollups?") + bad).status, 400) << bad;
}

}  // namespace
}  // namespace pv::server
