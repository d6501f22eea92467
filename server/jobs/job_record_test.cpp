// The job record: its file form, times, lenient reading and job IDs.
#include "server/jobs/job_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

namespace pv::server {
namespace {

using namespace std::chrono;

JobInfo pingJob() {
  JobInfo j;
  j.ID = "3/0f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c5a";
  j.Type = "ping";
  j.State = "completed";
  j.Source = "3 (lab<1> & co)";
  j.Destination = "host\"a\\b\n";
  j.Port = j.Duration = j.Speed = j.Size = "N/A";
  j.RTT = "12.3456 ms";
  j.Status = "success";
  j.Updated = "2026-12-18T21:05:08.5+01:00";
  return j;
}

TEST(JobRecord, ExactFileForm) {
  EXPECT_EQ(EncodeJobInfo(pingJob()),
            R"j({"ID":"3/0f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c5a","Type":"ping","State":"completed",)j"
            R"j("Source":"3 (lab\u003c1\u003e \u0026 co)","Destination":"host\"a\\b\n","Port":"N/A",)j"
            R"j("Duration":"N/A","RTT":"12.3456 ms","Speed":"N/A","Size":"N/A","Status":"success",)j"
            R"j("Updated":"2026-12-18T21:05:08.5+01:00","Reason":"","Schedule":"","Degraded":""})j");
  // A record not stamped yet carries the zero time; every member is present.
  EXPECT_EQ(EncodeJobInfo(JobInfo{}),
            R"({"ID":"","Type":"","State":"","Source":"","Destination":"","Port":"","Duration":"",)"
            R"("RTT":"","Speed":"","Size":"","Status":"","Updated":"0001-01-01T00:00:00Z","Reason":"","Schedule":"","Degraded":""})");
}

// The members after Degraded are written up to the last one that holds a value, so a job
// without them keeps the fifteen-member form above, and each reads back as written.
TEST(JobRecord, AppendedMembersUpToTheLastFilled) {
  JobInfo connect = pingJob();
  connect.ConnectUs = "412";
  const std::string single = EncodeJobInfo(connect);
  EXPECT_NE(single.find(R"("Degraded":"","Count":"",)"), std::string::npos) << single;
  EXPECT_TRUE(single.ends_with(R"("Clock":"","Resolution":"","ConnectUs":"412"})")) << single;

  JobInfo series = pingJob();
  series.Count = "5";
  series.Loss = "20.000";
  series.RTTs = "20.301 lost 20.533";
  series.Clock = "kernel timestamp";
  series.Resolution = "1 µs";
  const std::string text = EncodeJobInfo(series);
  EXPECT_TRUE(text.ends_with(R"("RTTs":"20.301 lost 20.533","Clock":"kernel timestamp","Resolution":"1 µs"})")) << text;
  JobInfo back;
  ASSERT_TRUE(DecodeJobInfo(text, back).ok);
  EXPECT_EQ(back.Count, "5");
  EXPECT_EQ(back.Loss, "20.000");
  EXPECT_EQ(back.RTTs, series.RTTs);
  EXPECT_EQ(back.Resolution, "1 µs");
  EXPECT_EQ(back.ConnectUs, "");
  EXPECT_EQ(EncodeJobInfo(back), text);
}

// Sets TZ for one test and restores it.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(JobRecord, UpdatedTextInTheLocalOffset) {
  // 2026-12-18T20:05:08Z
  const system_clock::time_point base{seconds(1797624308)};
  const struct {
    const char* tz;
    nanoseconds plus;
    const char* text;
  } kCases[] = {
      {"UTC0", nanoseconds(0), "2026-12-18T20:05:08Z"},
      {"UTC0", milliseconds(500), "2026-12-18T20:05:08.5Z"},
      {"UTC0", nanoseconds(1), "2026-12-18T20:05:08.000000001Z"},
      {"UTC0", nanoseconds(123456789), "2026-12-18T20:05:08.123456789Z"},
      {"<+0530>-5:30", microseconds(250), "2026-12-19T01:35:08.00025+05:30"},
      {"<-03>3", nanoseconds(0), "2026-12-18T17:05:08-03:00"},
  };
  for (const auto& c : kCases) {
    LocalZone zone(c.tz);
    const std::string text = FormatJobTime(base + duration_cast<system_clock::duration>(c.plus));
    EXPECT_EQ(text, c.text) << c.tz;
    EXPECT_TRUE(IsJobTime(text)) << text;
  }
}

TEST(JobRecord, TimeTextsAccepted) {
  const struct {
    const char* text;
    bool ok;
  } kCases[] = {
      {"0001-01-01T00:00:00Z", true},      {"2026-12-18T21:05:08.5+01:00", true},
      {"2024-02-29T23:59:59.123456789-12:00", true},
      {"", false},                         {"2026-12-18 21:05:08Z", false},   {"2026-12-18T21:05:08", false},
      {"2025-02-29T00:00:00Z", false},     {"2026-13-01T00:00:00Z", false},   {"2026-12-18T24:00:00Z", false},
      {"2026-12-18T21:05:08.Z", false},    {"2026-12-18T21:05:08+0100", false}, {"2026-12-18T21:05:08Zx", false},
      {"yesterday", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsJobTime(c.text), c.ok) << c.text;
}

TEST(JobRecord, ReadsWhatItWrites) {
  JobInfo back;
  ASSERT_TRUE(DecodeJobInfo(EncodeJobInfo(pingJob()), back).ok);
  EXPECT_EQ(EncodeJobInfo(back), EncodeJobInfo(pingJob()));
}

TEST(JobRecord, LenientReading) {
  JobInfo j;
  j.RTT = "stale";  // every read starts from an empty record
  json::LenientReport r = DecodeJobInfo(R"({"type":"speed","STATE":"pending","Extra":[1,2],"updated":null})", j);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(j.Type, "speed");
  EXPECT_EQ(j.State, "pending");
  EXPECT_EQ(j.RTT, "");
  EXPECT_EQ(j.Updated, "");

  // A wrong-typed member is reported; the others still apply.
  r = DecodeJobInfo(R"({"Type":5,"State":"complete"})", j);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(j.State, "complete");

  // A time that is not RFC 3339 is reported and left empty.
  r = DecodeJobInfo(R"({"State":"pending","Updated":"last week"})", j);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("last week"), std::string::npos) << r.error;
  EXPECT_EQ(j.State, "pending");
  EXPECT_EQ(j.Updated, "");

  // Not JSON at all, or nothing: reported, and nothing decoded.
  for (const char* text : {"", "{\"State\":\"pending\"", "not json"}) {
    r = DecodeJobInfo(text, j);
    EXPECT_FALSE(r.ok) << text;
    EXPECT_EQ(j.State, "") << text;
  }
}

TEST(JobRecord, JobIDAndKeyReplaceOnlyTheFirstSeparator) {
  EXPECT_EQ(JobIDFromKey("3/0f8c2a64-9d51"), "3_0f8c2a64-9d51");
  EXPECT_EQ(JobIDFromKey("a/b/c"), "a_b/c");
  EXPECT_EQ(JobIDFromKey("x"), "x");
  EXPECT_EQ(KeyFromJobID("3_a_b"), "3/a_b");
  EXPECT_EQ(KeyFromJobID("..%2F.._x"), "..%2F../x");
  EXPECT_EQ(KeyFromJobID(""), "");
}

}  // namespace
}  // namespace pv::server
