// The job exports: filters, paging, CSV quoting and the metrics text.
#include "server/api/job_exports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/testing/promtool.h"
#include "common/testing/temp_folder.h"
#include "server/jobs/job_files.h"

namespace pv::server {
namespace {

// Tests the job exports from the raw query to the finished body. `get` builds the request; the
// query and cell tests pass it, or a record, straight to the functions. The other tests use a
// fixture that writes records into a temporary store with an index attached, then run a handler
// against a recorder or render the metrics text. Expected bodies are mostly spelled out in full,
// so a changed column, member or escape shows up here.
http::Request get(const std::string& query) {
  http::Request r;
  r.method = "GET";
  r.rawQuery = query;
  return r;
}

TEST(ExportQuery, ReadsFiltersAndRefusesBadValues) {
  Result<ExportQuery> all = ReadExportQuery(get(""));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->offset, 0u);
  EXPECT_EQ(all->limit, kExportDefaultLimit);

  // Gives one time in each accepted form: 11:00 at offset +01:00, which is 10:00 UTC, and plain
  // epoch seconds. The limit of 1000 is the highest value allowed.
  Result<ExportQuery> q =
      ReadExportQuery(get("type=ping&source=1&destination=a%20b&since=2026-12-18T11:00:00+01:00&until=1800000000"
                          "&offset=20&limit=1000"));
  ASSERT_TRUE(q.ok()) << q.message();
  EXPECT_EQ(q->filter.type, "ping");
  EXPECT_EQ(q->filter.destination, "a b");
  EXPECT_EQ(q->filter.since, ParseJobTime("2026-12-18T10:00:00Z"));  // "+" arrived as a space
  EXPECT_EQ(q->filter.until, JobTime(std::chrono::seconds(1800000000)));
  EXPECT_EQ(q->offset, 20u);
  EXPECT_EQ(q->limit, 1000u);

  // The limits 0 and 1001 lie just outside the range, "-1" fails because the count is unsigned,
  // and the last time has a month 13.
  for (const char* bad : {"type=dns", "limit=0", "limit=1001", "limit=x", "offset=-1", "since=yesterday",
                          "until=2026-13-01T00:00:00Z"}) {
    Result<ExportQuery> r = ReadExportQuery(get(bad));
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, ErrorKind::kInvalid);
    }
  }
}

TEST(ExportCSV, QuotesFieldsThatNeedItAndDefusesFormulas) {
  // "-cmd,x" needs both treatments and fixes their order, with the apostrophe inside the quotes.
  // The line feed is kept as it is within quotes.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},          {"", ""},
      {"a,b", "\"a,b\""},          {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"=1+2", "'=1+2"},
      {"@SUM(A1)", "'@SUM(A1)"},   {"-cmd,x", "\"'-cmd,x\""},
      {"12.5 ms", "12.5 ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(CSVField(c.in), c.out) << c.in;
}

TEST(ExportCSV, CellsAreNumbersWithTheUnitInTheColumnName) {
  // These records are filled by position: ID, type, state, source, destination, port, duration,
  // RTT, speed, size, status, time, reason. Reordering the members of JobInfo would silently shift
  // the values. Here 941.2 Mbps must come out as 941200000 and 1.5 KB as 1536, that is 1.5 times
  // 1024.
  JobInfo speed{"2_s", "speed", "complete", "1 (a)", "2 (b)", "", "5", "30 ms", "941.2 Mbps", "1.5 KB", "success",
                "2026-12-18T10:00:00Z", ""};
  // "0 ms" is a measured value and stays 0, while each "N/A" becomes an empty cell.
  JobInfo connect{"1_c", "connect", "completed", "1 (a)", "db", "443", "N/A", "0 ms", "N/A", "N/A", "success",
                  "2026-12-18T10:00:00Z", ""};
  JobInfo failed{"1_f", "ping", "completed", "1 (a)", "x.invalid", "N/A", "N/A", "N/A", "N/A", "N/A", "failed",
                 "2026-12-18T10:00:00Z", "Failed to resolve hostname or IP"};
  // A job without a result yet carries the zero time, which must show as an empty cell and not as
  // a date.
  JobInfo pending{"2_p", "speed", "pending", "1 (a)", "2 (b)", "", "5", "", "", "", "", std::string(kZeroJobTime), ""};
  JobInfo unknown = speed;
  // "Unknown" is not a number, so both cells are empty, whereas the small RTT keeps all its
  // digits.
  unknown.Speed = unknown.Size = "Unknown";
  unknown.RTT = "0.0765 ms";
  struct Case {
    const JobInfo& job;
    const char* line;
  } cases[] = {
      {speed, "2_s,speed,complete,1 (a),2 (b),,5,30,941200000,1536,success,2026-12-18T10:00:00Z,\r\n"},
      {connect, "1_c,connect,completed,1 (a),db,443,,0,,,success,2026-12-18T10:00:00Z,\r\n"},
      {failed, "1_f,ping,completed,1 (a),x.invalid,,,,,,failed,2026-12-18T10:00:00Z,Failed to resolve hostname or IP\r\n"},
      {pending, "2_p,speed,pending,1 (a),2 (b),,5,,,,,,\r\n"},
      {unknown, "2_s,speed,complete,1 (a),2 (b),,5,0.0765,,,success,2026-12-18T10:00:00Z,\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(JobCSVLine(c.job), c.line) << c.job.ID;
}

// Gives each test its own store and index. Jobs go in through `put` or WriteJob, and `call` runs a
// handler on a query and hands back the recorded answer.
class ExportTest : public ::testing::Test {
 protected:
  // Attached before any job is written, so the index follows the writes the test makes.
  void SetUp() override { index_.Attach(store_); }
  // Leaves the record's ID empty, since the exports derive it from the key. A speed test's
  // finished state is spelled "complete", that of the other types "completed".
  void put(const std::string& key, const std::string& type, const std::string& source, const std::string& dest,
           const std::string& rtt, const std::string& status, const std::string& updated,
           const std::string& speed = "N/A") {
    JobInfo j{"", type, type == "speed" ? "complete" : "completed", source, dest, "N/A", "N/A", rtt, speed, "N/A",
              status, updated, ""};
    // A failed assertion here leaves only `put`, not the test that called it.
    ASSERT_TRUE(WriteJob(store_, key, j).ok());
  }
  http::ResponseRecorder call(const http::Handler& h, const std::string& query) {
    http::ResponseRecorder w;
    http::Request r = get(query);
    h(w, r);
    return w;
  }

  // The order matters: the store's path is built from the folder, and destruction in reverse order
  // lets go of the store before the folder.
  test::TempFolder dir_;
  KVStore store_{dir_.path() / "jobs"};
  JobIndex index_;
};

TEST_F(ExportTest, CSVListsTheFilteredPageNewestFirst) {
  // The source holds a comma and quotes and the destination begins with "=", so the lines checked
  // below exercise quoting and the apostrophe in a whole export.
  put("1/a", "ping", "1 (lab, \"west\")", "=host", "5 ms", "success", "2026-12-18T10:00:00Z");
  put("1/b", "ping", "1 (lab, \"west\")", "h2", "N/A", "failed", "2026-12-18T11:00:00Z");
  put("2/c", "connect", "2 (edge)", "h2", "9 ms", "success", "2026-12-18T12:00:00Z");

  // Source 1 matches two of the three jobs. The page holds only the newer, 1/b, while the total
  // header still says 2.
  http::ResponseRecorder w = call(JobsCSV(index_, store_), "source=1&limit=1&offset=0");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.sentHeaders.get("Content-Disposition"), "attachment; filename=\"jobs.csv\"");
  EXPECT_EQ(w.sentHeaders.get("X-Total-Count"), "2");
  EXPECT_EQ(w.body,
            "ID,Type,State,Source,Destination,Port,Duration (s),RTT (ms),Speed (bps),Size (bytes),Status,Updated,"
            "Reason\r\n"
            "1_b,ping,completed,\"1 (lab, \"\"west\"\")\",h2,,,,,,failed,2026-12-18T11:00:00Z,\r\n");
  // The second page holds the older job. Its destination gets the apostrophe but no quotes, as it
  // contains nothing that needs them.
  w = call(JobsCSV(index_, store_), "source=1&limit=1&offset=1");
  EXPECT_NE(w.body.find("\r\n1_a,ping,completed,\"1 (lab, \"\"west\"\")\",'=host,"), std::string::npos) << w.body;

  w = call(JobsCSV(index_, store_), "limit=5000");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "limit must be a whole number from 1 to 1000\n");
}

TEST_F(ExportTest, JSONCarriesTotalsAndTheRecordsInFileForm) {
  put("1/a", "ping", "1 (lab)", "h<1>", "5 ms", "success", "2026-12-18T10:00:00Z");
  put("2/c", "connect", "2 (edge)", "h2", "9 ms", "success", "2026-12-18T12:00:00Z");
  http::ResponseRecorder w = call(JobsJSON(index_, store_), "type=ping");
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            "{\"total\":1,\"offset\":0,\"limit\":100,\"jobs\":[{\"ID\":\"1_a\",\"Type\":\"ping\",\"State\":"
            "\"completed\",\"Source\":\"1 (lab)\",\"Destination\":\"h\\u003c1\\u003e\",\"Port\":\"N/A\",\"Duration\":"
            "\"N/A\",\"RTT\":\"5 ms\",\"Speed\":\"N/A\",\"Size\":\"N/A\",\"Status\":\"success\",\"Updated\":"
            "\"2026-12-18T10:00:00Z\",\"Reason\":\"\",\"Schedule\":\"\",\"Degraded\":\"\"}]}");
  w = call(JobsJSON(index_, store_), "since=nonsense");
  EXPECT_EQ(w.status, 400);
}

TEST_F(ExportTest, AWindowBeforeWhatTheIndexHoldsIsReadFromTheFiles) {
  const JobTime noon = *ParseJobTime("2026-12-18T12:00:00Z");
  // With room for one job the index keeps only the newest. The window of 100 hours would cover all
  // three, so the count is what pushes the older ones out.
  index_.SetLimits({.window = std::chrono::hours(100), .maxJobs = 1, .now = [noon] { return noon; }});
  put("1/a", "ping", "1 (lab)", "h1", "5 ms", "success", "2026-12-18T10:00:00Z");
  put("1/b", "ping", "1 (lab)", "h1", "N/A", "failed", "2026-12-18T11:00:00Z");
  put("2/c", "connect", "2 (edge)", "h2", "9 ms", "success", "2026-12-18T12:00:00Z");
  // Makes sure the older jobs really are gone from the index; otherwise the answers below would
  // not prove that the files were read.
  ASSERT_EQ(index_.Size(), 1u);
  http::ResponseRecorder w = call(JobsCSV(index_, store_), "");
  EXPECT_EQ(w.sentHeaders.get("X-Total-Count"), "3");
  const std::size_t c = w.body.find("\r\n2_c,"), b = w.body.find("\r\n1_b,"), a = w.body.find("\r\n1_a,");
  EXPECT_TRUE(c != std::string::npos && b != std::string::npos && a != std::string::npos && c < b && b < a) << w.body;
  // The bound of 10:30 drops 1/a and leaves 2/c and 1/b. Offset 1 skips the newer, so the page
  // holds 1/b alone with a total of 2.
  w = call(JobsJSON(index_, store_), "since=2026-12-18T10:30:00Z&limit=1&offset=1");
  EXPECT_EQ(w.sentHeaders.get("X-Total-Count"), "2");
  EXPECT_NE(w.body.find("\"total\":2,\"offset\":1,\"limit\":1,\"jobs\":[{\"ID\":\"1_b\""), std::string::npos) << w.body;
  // Within what the index holds, its own answer.
  w = call(JobsJSON(index_, store_), "since=2026-12-18T11:30:00Z");
  // Only 2/c, at 12:00, is later than 11:30, and that is the job the index still holds.
  EXPECT_NE(w.body.find("\"total\":1,"), std::string::npos) << w.body;
}

// A probe series' members reach both exports: the JSON record as its file holds it, the CSV's
// added columns when asked for (the CSV without "columns=all" keeps its columns).
TEST_F(ExportTest, SeriesMembersInBothExports) {
  JobInfo j{"", "ping", "completed", "1 (lab)", "h", "N/A", "N/A", "20.41 ms", "N/A", "N/A", "success",
            "2026-12-18T10:00:00Z", ""};
  j.Schedule = "4";
  j.Degraded = "loss 20.000 % above 2 %";
  j.Count = "5";
  j.Interval = "0.2";
  j.Sent = "5";
  j.Received = "4";
  j.Loss = "20.000";
  j.Min = "20.301";
  j.Avg = "20.410";
  j.Max = "20.533";
  j.Mdev = "0.083";
  j.RTTs = "lost 20.301 20.533 20.388 20.418";
  j.Clock = "kernel timestamp";
  j.Resolution = "1 µs";
  ASSERT_TRUE(WriteJob(store_, "1/a", j).ok());

  http::ResponseRecorder w = call(JobsJSON(index_, store_), "");
  // The closing brackets right after Resolution show that the connect time and the failures, left
  // empty here, are not written.
  EXPECT_NE(w.body.find(R"("Degraded":"loss 20.000 % above 2 %","Count":"5","Interval":"0.2","Sent":"5",)"
                        R"("Received":"4","Loss":"20.000","Min":"20.301","Avg":"20.410","Max":"20.533",)"
                        R"("Mdev":"0.083","RTTs":"lost 20.301 20.533 20.388 20.418","Clock":"kernel timestamp",)"
                        R"("Resolution":"1 µs"}]})"),
            std::string::npos)
      << w.body;

  // Even with a series in the listing, the header stays at the basic columns unless more are asked
  // for.
  w = call(JobsCSV(index_, store_), "");
  EXPECT_EQ(w.body.substr(0, w.body.find("\r\n")), kJobsCSVHeader);
  w = call(JobsCSV(index_, store_), "columns=all");
  // The empty cell after the time is the reason, with the added columns following it. At the end
  // stand 1, from "1 µs", and two empty cells for the connect time and the failures.
  EXPECT_EQ(w.body,
            std::string(kJobsCSVHeader) + "," + std::string(kJobsCSVMoreColumns) + "\r\n" +
                "1_a,ping,completed,1 (lab),h,,,20.41,,,success,2026-12-18T10:00:00Z,,loss 20.000 % above 2 %,5,0.2,"
                "5,4,20.000,20.301,20.410,20.533,0.083,lost 20.301 20.533 20.388 20.418,kernel timestamp,1,,\r\n");
  EXPECT_EQ(call(JobsCSV(index_, store_), "columns=some").status, 400);

  // The recorded loss of 20.000 percent must appear as the ratio 0.2, and the degraded flag both
  // in the count by type and for the pair.
  const std::string text = MetricsText(index_, *ParseJobTime("2026-12-18T12:00:00Z"));
  for (const char* line : {"pathvane_jobs_degraded{type=\"ping\"} 1\n",
                           "pathvane_latest_degraded{type=\"ping\",source=\"1 (lab)\",destination=\"h\"} 1\n",
                           "pathvane_latest_loss_ratio{type=\"ping\",source=\"1 (lab)\",destination=\"h\"} 0.2\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  test::PromtoolCheck check = test::CheckMetricsText(text, dir_.path() / "metrics.txt");
  EXPECT_EQ(check.status, 0) << check.said;
}

TEST_F(ExportTest, MetricsFollowPrometheusConventions) {
  // Both pings belong to one pair. The later one failed, so success must be 0 and the age 3600
  // seconds, from 11:00 to 12:00, while the RTT of 0.005 still comes from the earlier job.
  put("1/a", "ping", "1 (lab)", "h1", "5 ms", "success", "2026-12-18T10:00:00Z");
  put("1/b", "ping", "1 (lab)", "h1", "N/A", "failed", "2026-12-18T11:00:00Z");
  put("2/s", "speed", "3 (far \"x\")", "2 (edge)", "35 ms", "success", "2026-12-18T11:30:00Z", "8.0 Mbps");
  // Shares its pair with 2/s but has no result, so it counts under status "none" and must not
  // displace the figures of the finished speed test.
  JobInfo pending{"", "speed", "pending", "3 (far \"x\")", "2 (edge)", "", "5", "", "", "", "", ""};
  ASSERT_TRUE(WriteJob(store_, "2/t", pending).ok());

  const std::string text = MetricsText(index_, *ParseJobTime("2026-12-18T12:00:00Z"));
  for (const char* line : {
           "pathvane_jobs{type=\"ping\",status=\"success\"} 1\n",
           "pathvane_jobs{type=\"ping\",status=\"failed\"} 1\n",
           "pathvane_jobs{type=\"speed\",status=\"none\"} 1\n",
           "pathvane_latest_rtt_seconds{type=\"ping\",source=\"1 (lab)\",destination=\"h1\"} 0.005\n",
           "pathvane_latest_rtt_seconds{type=\"speed\",source=\"3 (far \\\"x\\\")\",destination=\"2 (edge)\"} 0.035\n",
           "pathvane_latest_throughput_bytes_per_second{type=\"speed\",source=\"3 (far \\\"x\\\")\","
           "destination=\"2 (edge)\"} 1000000\n",
           "pathvane_latest_success{type=\"ping\",source=\"1 (lab)\",destination=\"h1\"} 0\n",
           "pathvane_latest_result_age_seconds{type=\"ping\",source=\"1 (lab)\",destination=\"h1\"} 3600\n",
           "# TYPE pathvane_latest_result_age_seconds gauge\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // A ping records no speed, so it must have no throughput sample at all rather than one of 0.
  EXPECT_EQ(text.find("pathvane_latest_throughput_bytes_per_second{type=\"ping\""), std::string::npos);

  // Prometheus's own checker reads the text and finds nothing to object to.
  test::PromtoolCheck check = test::CheckMetricsText(text, dir_.path() / "metrics.txt");
  EXPECT_EQ(check.status, 0) << check.said;
  EXPECT_EQ(check.said, "");
}

}  // namespace
}  // namespace pv::server
