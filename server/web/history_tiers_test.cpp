// The history page over windows past the job files' retention: read from the finest roll-up
// tier that covers them, rendered with the shipped templates.
#include <gtest/gtest.h>

#include "server/jobs/job_files.h"
#include "server/testing/server_test_kit.h"
#include "server/web/page_render.h"
#include "server/web/result_pages.h"

namespace pv::server {
namespace {

using namespace std::chrono_literals;

const auto kNow = std::chrono::sys_days(std::chrono::year(2026) / 12 / 19) + 12h + 30min;

class HistoryTiers : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTemplateModifiers();
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(PATHVANE_PAGES_DIR).parent_path());
    ctx().now = [] { return std::chrono::system_clock::time_point(kNow); };
    ASSERT_TRUE(ctx().rollups.Open(rollups_.path()).ok());
    // 400 days of one result an hour (one in ten failed), and one job file from the last hour.
    const JobTime now = ToJobTime(ctx().Now());
    const RollupSeries series{JobKind::kPing, "1 (lab)", "10.0.0.2", ""};
    for (int h = 400 * 24; h >= 1; --h) {
      const JobTime at = now - std::chrono::hours(h);
      RollupSample s{h % 10 == 0, std::nullopt, h % 10 == 0 ? 100.0 : 0.0};
      if (!s.failed) s.value = 10.0 + h % 7;
      ASSERT_TRUE(ctx().rollups.Add(series, at, s, at).ok());
    }
    JobInfo j{"", "ping", "completed", "1 (lab)", "10.0.0.2", "N/A", "N/A", "12.5 ms", "N/A", "N/A", "success",
              FormatJobTime(ctx().Now() - 10min), "", "s1", ""};
    ASSERT_TRUE(WriteJob(ctx().store, "1/recent", j).ok());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }
  ServerContext& ctx() { return *server_.ctx; }
  std::string page(const std::string& range) {
    http::Request r = test::FormRequest("GET", "/history?type=ping&source=1&host=10.0.0.2&range=" + range);
    r.headers.add("Cookie", test::LoggedInCookie(ctx()));
    http::ResponseRecorder w;
    HistoryPage(ctx(), w, r);
    EXPECT_EQ(w.status, 200);
    return w.body;
  }
  static bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

  test::TempFolder rollups_{"pv-history-tiers-"};
  test::TestServer server_{{Agent{.ID = "1", .Name = "lab", .FQDN = "10.0.0.1", .Port = "8443"}}};
  std::filesystem::path previous_;
};

TEST_F(HistoryTiers, EachWindowReadsTheFinestSourceThatCoversIt) {
  // Within the job files' 30 days: the files themselves (one job).
  const std::string day = page("day");
  EXPECT_FALSE(has(day, "roll-up")) << day;
  EXPECT_TRUE(has(day, "<td data-label=\"Count\">1</td>"));
  // A year: past the 1-minute tier's 90 days, within the 1-hour tier's two years.
  const std::string year = page("year");
  EXPECT_TRUE(has(year, "Last year (1-hour roll-up)")) << year;
  EXPECT_TRUE(has(year, "<td data-label=\"Count\">8760</td>")) << year;
  EXPECT_TRUE(has(year, "<td data-label=\"Failed\">876</td>"));
  EXPECT_TRUE(has(year, "<td data-label=\"Min\">10.0</td>") && has(year, "<td data-label=\"Max\">16.0</td>"));
  EXPECT_TRUE(has(year, "1 of 1 tests failed in this 1-hour period"));
  EXPECT_TRUE(has(year, "href=\"/rest/v1/rollups.csv?type=ping&amp;source=1&amp;destination=10.0.0.2&amp;limit=1000&amp;since="))
      << year;
  EXPECT_TRUE(has(year, "&amp;tier=1h\">CSV"));
  // All: from the first result, 400 days back, still within the hour tier.
  EXPECT_TRUE(has(page("all"), "<td data-label=\"Count\">9600</td>"));
  // With the hour tier kept a year, "All" moves to the day tier.
  ctx().retention.tiers.hour = std::chrono::hours(24 * 365);
  const std::string all = page("all");
  EXPECT_TRUE(has(all, "All (1-day roll-up)")) << all;
  EXPECT_TRUE(has(all, "<td data-label=\"Count\">9600</td>"));
}

TEST_F(HistoryTiers, AWindowBeforeWhatTheIndexHoldsReadsATier) {
  // The index holds two hours; a job file three hours old is stored but not held.
  ctx().index.SetLimits({.window = 2h, .maxJobs = 100, .now = [this] { return ToJobTime(ctx().Now()); }});
  JobInfo j{"", "ping", "completed", "1 (lab)", "10.0.0.2", "N/A", "N/A", "30 ms", "N/A", "N/A", "success",
            FormatJobTime(ctx().Now() - 3h), "", "s1", ""};
  ASSERT_TRUE(WriteJob(ctx().store, "1/older", j).ok());
  ASSERT_FALSE(ctx().index.Covers(ToJobTime(ctx().Now() - 24h)));
  // The day is read from the 1-minute tier: its 24 hourly results, not the two job files.
  const std::string day = page("day");
  EXPECT_TRUE(has(day, "Last day (1-minute roll-up)")) << day;
  EXPECT_TRUE(has(day, "<td data-label=\"Count\">24</td>")) << day;
  // The last hour is still held: the job file.
  const std::string hour = page("hour");
  EXPECT_FALSE(has(hour, "roll-up")) << hour;
  EXPECT_TRUE(has(hour, "<td data-label=\"Count\">1</td>")) << hour;
}

}  // namespace
}  // namespace pv::server
