// End-to-end tests of the job exports and result pages: the real server over job files already on disk, called
// the way scripts and scrapers call it, with the bearer token.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/testing/promtool.h"
#include "server/jobs/job_record.h"
#include "tests/server_process.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the job exports and result pages of a real server process against three job files written
// before it starts. The suite's setup stores the jobs, reads the bearer token from a short first
// run of the server, then starts the server that all tests share. Each test sends requests through
// one helper, with or without that token, and compares the answers with values that follow from
// the stored jobs. Changing a stored job therefore changes the expected CSV, JSON and metrics
// texts.
void putJob(const fs::path& folder, const std::string& key, const server::JobInfo& job) {
  fs::create_directories((folder / "jobs" / key).parent_path());
  WriteFile(folder / "jobs" / (key + ".json"), server::EncodeJobInfo(job));
}

class ExportsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempFolder;
    const fs::path& f = dir_->path();
    putJob(f, "1/0b3c4d5e-0000-4000-8000-000000000001",
           {"", "ping", "completed", "1 (lab)", "h1", "N/A", "N/A", "4.5 ms", "N/A", "N/A", "success",
            "2026-12-18T10:00:00Z"});
    // The destination holds a leading equals sign, a comma and quotes, so one CSV field has to
    // show both the formula guard and the quoting.
    putJob(f, "1/0b3c4d5e-0000-4000-8000-000000000002",
           {"", "connect", "completed", "1 (lab)", "=cmd,\"x\"", "N/A", "N/A", "N/A", "N/A", "N/A", "failed",
            "2026-12-18T11:00:00Z"});
    // Stored under agent 2, its destination, while its source is agent 3. It is the newest job, so
    // it comes first in an unfiltered listing.
    putJob(f, "2/0b3c4d5e-0000-4000-8000-000000000003",
           {"", "speed", "complete", "3 (far)", "2 (edge)", "", "5", "30 ms", "8.0 Mbps", "5.0 MB", "success",
            "2026-12-18T12:00:00Z"});
    // The shipped page templates, for the result pages.
    fs::copy(fs::path(__FILE__).parent_path().parent_path() / "pages", f / "pages", fs::copy_options::recursive);
    // This run must end before the next one starts on the same folder; the token it prints is the
    // one the tests then send.
    Server show(f, {"-show-token"});
    ASSERT_TRUE(show.Start(false));
    ASSERT_EQ(show.WaitExit(20s), 0);
    token_ = new std::string(show.Stdout().substr(0, 32));
    server_ = new Server(f);
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it runs on. If setup stopped early, the pointers not yet
    // set are null, which delete accepts.
    delete server_;
    delete token_;
    delete dir_;
  }
  static HttpAnswer get(const std::string& path, bool withToken = true) {
    std::vector<std::string> headers;
    if (withToken) headers.push_back("Authorization: Bearer " + *token_);
    return Call({.url = server_->url(path), .headers = headers});
  }
  static TempFolder* dir_;
  static std::string* token_;
  static AgentProcess* server_;
};
TempFolder* ExportsServer::dir_ = nullptr;
std::string* ExportsServer::token_ = nullptr;
AgentProcess* ExportsServer::server_ = nullptr;

TEST_F(ExportsServer, WithoutCredentialsEveryExportSendsToTheLoginPage) {
  for (const char* path : {"/rest/v1/jobs", "/rest/v1/jobs.csv", "/metrics"}) {
    HttpAnswer a = get(path, false);
    EXPECT_EQ(a.status, 302) << path;
    EXPECT_EQ(a.headers["location"], "/login") << path;
  }
}

TEST_F(ExportsServer, ResultPagesWithoutALoggedInSessionAnswer403ToTheLoginPage) {
  // The bearer token is sent here, yet these pages want a login session, so it does not open them.
  for (const char* path : {"/grid", "/history?type=ping&source=1&host=h1"}) {
    HttpAnswer a = get(path);
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(a.headers["location"], "/login") << path;
  }
}

TEST_F(ExportsServer, CSVAndJSONFilterAndPage) {
  HttpAnswer csv = get("/rest/v1/jobs.csv?source=1");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.headers["x-total-count"], "2");
  // Rows run newest first, 11:00 before 10:00. N/A becomes an empty field, and =cmd,"x" gains an
  // apostrophe, doubled quotes and enclosing quotes.
  EXPECT_EQ(csv.body,
            "ID,Type,State,Source,Destination,Port,Duration (s),RTT (ms),Speed (bps),Size (bytes),Status,Updated,"
            "Reason\r\n"
            "1_0b3c4d5e-0000-4000-8000-000000000002,connect,completed,1 (lab),\"'=cmd,\"\"x\"\"\",,,,,,"
            "failed,2026-12-18T11:00:00Z,\r\n"
            "1_0b3c4d5e-0000-4000-8000-000000000001,ping,completed,1 (lab),h1,,,4.5,,,success,"
            "2026-12-18T10:00:00Z,\r\n");

  // The plus sign is sent as %2B because a bare plus in a query can be read as a space. Only the
  // 12:00 job is later than 11:30.
  HttpAnswer json = get("/rest/v1/jobs?since=2026-12-18T11:30:00%2B00:00&limit=1");
  ASSERT_EQ(json.status, 200) << json.body;
  EXPECT_EQ(json.body.rfind("{\"total\":1,\"offset\":0,\"limit\":1,\"jobs\":[{\"ID\":\"2_0b3c4d5e-", 0), 0u)
      << json.body;
  // The total stays 3 because it counts matches before paging; offset 1 skips the 12:00 job and
  // lands on the 11:00 one.
  HttpAnswer page2 = get("/rest/v1/jobs?offset=1&limit=1");
  EXPECT_NE(page2.body.find("\"total\":3,\"offset\":1,\"limit\":1,\"jobs\":[{\"ID\":\"1_0b3c4d5e-0000-4000-8000-"
                            "000000000002\""),
            std::string::npos)
      << page2.body;
  EXPECT_EQ(get("/rest/v1/jobs?type=dns").status, 400);
}

TEST_F(ExportsServer, MetricsPassPromtool) {
  HttpAnswer m = get("/metrics");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // The stored 8.0 Mbps is 8000000 bits per second, and divided by 8 gives 1000000 bytes.
  EXPECT_NE(m.body.find("pathvane_latest_throughput_bytes_per_second{type=\"speed\",source=\"3 (far)\","
                        "destination=\"2 (edge)\"} 1000000\n"),
            std::string::npos)
      << m.body;
  EXPECT_NE(m.body.find("pathvane_jobs{type=\"connect\",status=\"failed\"} 1\n"), std::string::npos) << m.body;

  PromtoolCheck check = CheckMetricsText(m.body, dir_->path() / "scrape.txt");
  EXPECT_EQ(check.status, 0) << check.said;
  // Any output fails the test, even when the exit status is 0.
  EXPECT_EQ(check.said, "");
}

}  // namespace
}  // namespace pv::test
