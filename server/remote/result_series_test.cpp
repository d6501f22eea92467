// Tests of a result's samples: the series /metrics shows for the same job, with the job's time,
// and their remote-write message read back.
#include "server/remote/result_series.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <sstream>

#include "server/api/job_exports.h"
#include "server/jobs/job_index.h"
#include "server/remote/remote_write.pb.h"

namespace pv::server {
namespace {

// A record with fixed source, destination and time. The quotes in the source exercise label
// escaping, and the time has an offset and microseconds, so that the expected timestamp covers
// both the shift to UTC and the cut to milliseconds.
JobInfo job(std::string type, std::string state, std::string status, std::string rtt, std::string speed = "N/A",
            std::string port = "N/A") {
  JobInfo j;
  j.Type = std::move(type);
  j.State = std::move(state);
  j.Source = "1 (edge \"a\")";
  j.Destination = j.Type == "speed" ? "2 (core)" : "gw.lab";
  j.Port = std::move(port);
  j.RTT = std::move(rtt);
  j.Speed = std::move(speed);
  j.Status = std::move(status);
  j.Updated = "2026-12-18T12:00:00.123456+01:00";
  return j;
}

// The sample lines of /metrics for an index that holds only `j`, without the result's age.
std::vector<std::string> metricsLines(const JobInfo& j) {
  JobIndex index;
  index.Apply("1/ref", EncodeJobInfo(j));
  // "Now" is a little under an hour after the fixture's time, which is 11:00:00.123456 in UTC.
  // Only the result's age depends on it, and those lines are left out below.
  std::istringstream text(MetricsText(index, *ParseJobTime("2026-12-18T12:00:00Z")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("pathvane_latest_") && !line.starts_with("pathvane_latest_result_age")) lines.push_back(line);
  }
  return lines;
}

// Whole values go through an integer because to_chars picks the shorter notation: 1000000 would
// come out as "1e+06".
std::string shortest(double v) {
  if (v == std::floor(v)) return std::to_string(static_cast<long long>(v));
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The same samples written as /metrics writes its lines.
std::vector<std::string> asLines(const std::vector<ResultSample>& samples) {
  std::vector<std::string> lines;
  for (const ResultSample& s : samples) {
    // Looks a label up by name and gives an empty string when it is absent, which is how a missing
    // port is left out of the line below.
    auto value = [&](const std::string& name) {
      for (const auto& [n, v] : s.labels)
        if (n == name) return v;
      return std::string();
    };
    std::string escaped;
    // Only quotes are escaped, which is enough for the fixture: its source holds no backslash or
    // line break.
    for (char c : value("source")) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    std::ostringstream line;
    line << s.name << "{type=\"" << value("type") << "\",source=\"" << escaped << "\",destination=\""
         << value("destination") << "\"" << (value("port").empty() ? "" : ",port=\"" + value("port") + "\"") << "} "
         << shortest(s.value);
    lines.push_back(line.str());
  }
  // metricsLines' result is sorted by the caller as well, so the comparison does not depend on the
  // order in which either side emits its series.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Uses the text of /metrics as the expected value instead of literals, so a change to a name,
// label or rounding on one side alone fails here.
TEST(ResultSeriesTest, NamesLabelsAndValuesAreThoseOfMetrics) {
  JobInfo series = job("ping", "completed", "success", "12.5 ms");
  series.Count = "10";
  series.Loss = "20";
  series.Degraded = "loss 20 % above 5 %";
  // The RTT reads 0 ms while ConnectUs holds 412, so the two sides must agree on a value taken
  // from the microseconds.
  JobInfo precise = job("connect", "completed", "success", "0 ms", "N/A", "443");
  precise.ConnectUs = "412";
  const JobInfo cases[] = {
      series,
      precise,
      job("ping", "completed", "success", "12.5 ms"),
      job("ping", "completed", "failed", "N/A"),
      job("connect", "completed", "success", "3 ms", "N/A", "443"),
      job("connect", "completed", "failed", "N/A", "N/A", "443"),
      job("speed", "complete", "success", "0.85 ms", "8.0 Mbps", ""),
      job("speed", "complete", "failed", "N/A", "Unknown", ""),
  };
  for (const JobInfo& j : cases) {
    SCOPED_TRACE(j.Type + " " + j.Status);
    const std::vector<ResultSample> samples = ResultSamples(j);
    // Without this, two empty lists would compare equal and the case would pass with nothing
    // tested.
    ASSERT_FALSE(samples.empty());
    std::vector<std::string> expected = metricsLines(j);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asLines(samples), expected);
    for (const ResultSample& s : samples) EXPECT_EQ(s.timestampMs, 1797591600123);  // 11:00:00.123 UTC
  }
}

TEST(ResultSeriesTest, RecordsThatAreNoResultGiveNoSamples) {
  // This record would give samples if it had a time, so the zero time alone is what excludes it;
  // badTime does the same for text that is no time.
  JobInfo noTime = job("ping", "completed", "success", "1 ms");
  noTime.Updated = "0001-01-01T00:00:00Z";
  JobInfo badTime = noTime;
  badTime.Updated = "yesterday";
  const JobInfo cases[] = {
      job("speed", "pending", "", ""),
      job("speed", "pending", "failed", ""),  // a poll that found the agent away
      job("speed", "", "", ""),
      job("trace", "completed", "success", "1 ms"),
      job("ping", "completed", "", "1 ms"),
      noTime,
      badTime,
  };
  for (const JobInfo& j : cases) EXPECT_TRUE(ResultSamples(j).empty()) << j.Type << " " << j.State << " " << j.Updated;
}

// Relies on protobuf's rule that repeated fields of joined messages are appended, so a batch can
// be built from stored records without decoding them.
TEST(ResultSeriesTest, MessagesJoinedEndToEndReadAsOneWriteRequest) {
  const std::vector<ResultSample> a = ResultSamples(job("connect", "completed", "success", "3 ms", "N/A", "443"));
  const std::vector<ResultSample> b = ResultSamples(job("ping", "completed", "failed", "N/A"));
  remote::WriteRequest message;
  ASSERT_TRUE(message.ParseFromString(EncodeResultMessage(a) + EncodeResultMessage(b)));
  ASSERT_EQ(message.timeseries_size(), static_cast<int>(a.size() + b.size()));
  const remote::TimeSeries& first = message.timeseries(0);
  std::vector<std::string> names;
  for (const remote::Label& l : first.labels()) names.push_back(l.name());
  // The labels must arrive sorted, with the port between destination and source although
  // ResultSamples adds it last.
  EXPECT_EQ(names, (std::vector<std::string>{"__name__", "destination", "port", "source", "type"}));
  // The rtt sample is first because ResultSamples adds it before the others; 3 ms must read as
  // 0.003 seconds.
  EXPECT_EQ(first.labels(0).value(), "pathvane_latest_rtt_seconds");
  EXPECT_EQ(first.labels(3).value(), "1 (edge \"a\")");
  ASSERT_EQ(first.samples_size(), 1);
  EXPECT_DOUBLE_EQ(first.samples(0).value(), 0.003);
  EXPECT_EQ(first.samples(0).timestamp(), 1797591600123);
  // Success is the last sample added for a result, so the last series belongs to the failed ping
  // and holds 0.
  const remote::TimeSeries& last = message.timeseries(message.timeseries_size() - 1);
  EXPECT_EQ(last.labels(0).value(), "pathvane_latest_success");
  EXPECT_EQ(last.samples(0).value(), 0);
}

}  // namespace
}  // namespace pv::server
