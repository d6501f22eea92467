// The schedules page over jobs written for it: a schedule without a recent result is marked
// stale with its age, one whose latest runs failed says since when and why.
#include "server/web/schedule_pages.h"

#include <gtest/gtest.h>

#include <ctime>

#include "server/jobs/job_files.h"
#include "server/testing/server_test_kit.h"
#include "server/web/sessions.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SchedulesPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(fs::path(PATHVANE_PAGES_DIR).parent_path());  // the shipped templates
    ctx().now = [this] { return now_; };
  }
  void TearDown() override { fs::current_path(previous_); }
  ServerContext& ctx() { return *server_.ctx; }

  // A job of agent 1 to `destination`, `ago` before now.
  void job(const std::string& type, const std::string& destination, std::chrono::minutes ago,
           const std::string& status, const std::string& reason = "") {
    const std::string key = "1/" + std::to_string(++jobs_);
    JobInfo j{.Type = type, .State = "completed", .Source = "1 (lab)", .Destination = destination, .Port = "N/A",
              .Duration = "N/A", .RTT = status == "success" ? "1.5 ms" : "N/A", .Speed = "N/A", .Size = "N/A",
              .Status = status, .Updated = FormatJobTime(now_ - ago), .Reason = reason};
    ASSERT_TRUE(WriteJob(ctx().store, key, j).ok());
  }
  void schedule(const std::string& type, const std::string& destination, std::int64_t every, bool paused = false) {
    Schedule s{.Type = type, .Source = "1", .Destination = destination, .Port = type == "connect" ? "80" : "",
               .EveryMinutes = every, .Paused = paused, .NextRun = FormatJobTime(now_ + 1min)};
    ASSERT_TRUE(ctx().schedules.Add(s).ok());
  }
  // The page's row of the schedule with this ID.
  std::string row(const std::string& page, const std::string& id) {
    const std::size_t start = page.find("<tr data-id=\"" + id + "\"");
    if (start == std::string::npos) return "";
    return page.substr(start, page.find("</tr>", start) - start);
  }
  std::string render() {
    http::Request r = test::FormRequest("GET", "/schedules");
    r.headers.set("Cookie", test::LoggedInCookie(ctx()));
    http::ResponseRecorder w;
    SchedulesPage(ctx(), w, r);
    EXPECT_EQ(w.status, 200) << w.body;
    return w.body;
  }

  test::TestServer server_{{{.ID = "1", .Name = "lab", .FQDN = "127.0.0.1", .Port = "1"}}};
  std::chrono::system_clock::time_point now_ =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  fs::path previous_;
  int jobs_ = 0;
};

TEST_F(SchedulesPageTest, StaleAndFailingSchedulesSaySo) {
  schedule("ping", "quiet.example", 5);   // 1: last result 31 minutes ago, every 5 minutes
  job("ping", "quiet.example", 31min, "success");
  schedule("connect", "h2", 5);           // 2: failing for 10 minutes
  job("connect", "h2", 20min, "success");
  job("connect", "h2", 10min, "failed", "connection refused");
  job("connect", "h2", 5min, "failed", "Failed to perform TCP connect to h2");
  schedule("ping", "fresh.example", 5);   // 3: a success 4 minutes ago after a failure
  job("ping", "fresh.example", 9min, "failed", "no reply");
  job("ping", "fresh.example", 4min, "success");
  schedule("ping", "quiet.example", 5, true);  // 4: paused: its old result is expected
  schedule("ping", "quiet.example", 15);  // 5: every 15 minutes, 31 minutes is one more than two

  const std::string page = render();
  const std::string stale = row(page, "1");
  EXPECT_NE(stale.find("stale: 31 min old"), std::string::npos) << stale;
  EXPECT_EQ(stale.find("failing since"), std::string::npos);

  const std::string failing = row(page, "2");
  EXPECT_NE(failing.find("failing since <time datetime=\"" + FormatJobTime(now_ - 10min) + "\">"), std::string::npos)
      << failing;
  EXPECT_NE(failing.find("(2 failed runs): Failed to perform TCP connect to h2"), std::string::npos) << failing;
  EXPECT_EQ(failing.find("stale"), std::string::npos);

  const std::string fresh = row(page, "3");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh.find("stale"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("failing"), std::string::npos);
  EXPECT_EQ(row(page, "4").find("stale"), std::string::npos);
  EXPECT_NE(row(page, "5").find("stale: 31 min old"), std::string::npos);
}

TEST_F(SchedulesPageTest, ARunOfFailuresPastWhatTheIndexHoldsSaysSo) {
  // The index holds the last hour: the success two hours ago and the first failure are not held.
  ctx().index.SetLimits({.window = 1h, .maxJobs = 100, .now = [this] { return ToJobTime(now_); }});
  schedule("ping", "down.example", 5);
  job("ping", "down.example", 120min, "success");
  job("ping", "down.example", 90min, "failed", "no reply");
  job("ping", "down.example", 40min, "failed", "no reply");
  job("ping", "down.example", 10min, "failed", "no reply");
  const std::string failing = row(render(), "1");
  EXPECT_NE(failing.find("failing since <time datetime=\"" + FormatJobTime(now_ - 40min) + "\">"), std::string::npos)
      << failing;
  EXPECT_NE(failing.find("</time> or earlier (2 or more failed runs): no reply"), std::string::npos) << failing;
}

}  // namespace
}  // namespace pv::server
