// Job records made from agents' answers, and what a poll answer changes.
#include "server/jobs/job_results.h"

#include <gtest/gtest.h>

namespace pv::server {
namespace {

using std::chrono::system_clock;

const system_clock::time_point kNow = system_clock::from_time_t(1'800'000'000);

PingActionStruct answerWith(std::optional<std::vector<ResultDataStruct>> data, std::string message = "") {
  PingActionStruct a;
  a.Data = std::move(data);
  a.message = std::move(message);
  return a;
}

// The members an agent adds to its answers, taken into the record as the agent wrote them.
TEST(JobResults, ProbeMembersOfAnAnswer) {
  const std::string ping =
      R"({"type":"Ping","status":"success","message":"","Data":[{"type":"RTT","status":"up","unit":"ms",)"
      R"("value":"20.41m"}],"count":5,"interval":0.2,"sent":5,"received":4,"loss":20.000,"min":20.301,)"
      R"("avg":20.410,"max":20.533,"mdev":0.083,"rtts":[20.301,null,20.533,20.388,20.418],)"
      R"("clock":"kernel timestamp","resolution_us":1})";
  JobInfo series;
  ApplyProbeMembers(series, ping, "5", "0.2");
  EXPECT_EQ(series.Count, "5");
  EXPECT_EQ(series.Interval, "0.2");
  EXPECT_EQ(series.Sent, "5");
  EXPECT_EQ(series.Received, "4");
  EXPECT_EQ(series.Loss, "20.000") << "the agent's digits, not a re-formatted number";
  EXPECT_EQ(series.Min + " " + series.Avg + " " + series.Max + " " + series.Mdev, "20.301 20.410 20.533 0.083");
  EXPECT_EQ(series.RTTs, "20.301 lost 20.533 20.388 20.418");
  EXPECT_EQ(series.Clock, "kernel timestamp");
  EXPECT_EQ(series.Resolution, "1 µs");
  EXPECT_EQ(series.ConnectUs, "");

  // A single connect: the clock and the microseconds, no series; the default interval is named.
  JobInfo single;
  ApplyProbeMembers(single, R"({"Data":[],"connect_us":412,"clock":"user-space monotonic clock","resolution_us":1000})",
                    "", "");
  EXPECT_EQ(single.ConnectUs, "412");
  EXPECT_EQ(single.Resolution, "1 ms");
  EXPECT_EQ(single.Count + single.Interval + single.Loss + single.RTTs, "");
  JobInfo connects;
  ApplyProbeMembers(connects,
                    R"({"count":4,"sent":4,"received":0,"loss":100.000,"min":null,"avg":null,"max":null,)"
                    R"("mdev":null,"rtts":[null,null,null,null],"failed":4,"reasons":{"refused":3,"timed out":1},)"
                    R"("connect_us":null})",
                    "4", "");
  EXPECT_EQ(connects.Interval, "1");
  EXPECT_EQ(connects.Loss, "100.000");
  EXPECT_EQ(connects.Min + connects.Mdev + connects.ConnectUs, "") << "null stays empty";
  EXPECT_EQ(connects.RTTs, "lost lost lost lost");
  EXPECT_EQ(connects.Failures, "3 refused, 1 timed out");

  // What an answer holds in another form than the agent's is left out; not JSON keeps the ask.
  JobInfo odd;
  ApplyProbeMembers(odd,
                    R"({"sent":"five","loss":-3,"min":1e999,"clock":"a
b","resolution_us":0,"connect_us":1.5,)"
                    R"("rtts":{"x":1},"reasons":{"refused":"many","":2}})",
                    "3", "0.5");
  EXPECT_EQ(odd.Sent + odd.Loss + odd.Min + odd.Clock + odd.Resolution + odd.ConnectUs + odd.RTTs + odd.Failures, "");
  JobInfo garbled;
  ApplyProbeMembers(garbled, "not json", "3", "0.5");
  EXPECT_EQ(garbled.Count + "/" + garbled.Interval, "3/0.5");
  EXPECT_EQ(garbled.Sent, "");
  EXPECT_EQ(ResolutionText(16000), "16 ms");
  EXPECT_EQ(ResolutionText(250), "250 µs");
}

TEST(JobResults, ReachabilityAnswersToJobs) {
  Agent agent{.ID = "3", .Name = "edge"};
  struct Case {
    ReachabilityTest test;
    std::optional<std::vector<ResultDataStruct>> data;
    std::string status, rtt;
    std::string message, reason;
  } cases[] = {
      {ReachabilityTest::kPing, std::vector<ResultDataStruct>{{"RTT", "up", "ms", "12.3456m"}}, "success", "12.3456 ms"},
      {ReachabilityTest::kPing, std::vector<ResultDataStruct>{{"RTT", "up", "ms", "850µ"}}, "success", "0.85 ms"},
      {ReachabilityTest::kPing, std::vector<ResultDataStruct>{{"", "down", "", ""}}, "failed", "N/A", "", "no reply"},
      {ReachabilityTest::kPing, std::vector<ResultDataStruct>{{"", "down", "", ""}}, "failed", "N/A",
       "Failed to resolve hostname or IP", "Failed to resolve hostname or IP"},
      {ReachabilityTest::kConnect, std::vector<ResultDataStruct>{{"RTT", "up", "ms", "15"}, {"x", "down", "", ""}},
       "success", "15 ms"},
      {ReachabilityTest::kConnect, std::vector<ResultDataStruct>{{"", "down", "", ""}}, "failed", "N/A", "",
       "no connection"},
      {ReachabilityTest::kConnect, std::vector<ResultDataStruct>{}, "failed", "N/A", "",
       "no result in the agent's answer"},
      {ReachabilityTest::kConnect, std::nullopt, "failed", "N/A", "", "no result in the agent's answer"},
  };
  for (const Case& c : cases) {
    JobInfo job = ReachabilityJob(c.test, "3/ref", agent, "host\"x", answerWith(c.data, c.message), kNow);
    SCOPED_TRACE(c.rtt);
    EXPECT_EQ(job.ID, "3/ref");
    EXPECT_EQ(job.Type, c.test == ReachabilityTest::kPing ? "ping" : "connect");
    EXPECT_EQ(job.State, "completed");
    EXPECT_EQ(job.Source, "3 (edge)");
    EXPECT_EQ(job.Destination, "host\"x");
    EXPECT_EQ(job.Port, "N/A");
    EXPECT_EQ(job.Duration, "N/A");
    EXPECT_EQ(job.Speed, "N/A");
    EXPECT_EQ(job.Size, "N/A");
    EXPECT_EQ(job.Status, c.status);
    EXPECT_EQ(job.RTT, c.rtt);
    EXPECT_EQ(job.Reason, c.reason);
    EXPECT_EQ(job.Updated, FormatJobTime(kNow));
  }
  JobInfo unstarted = UnstartedReachabilityJob(ReachabilityTest::kConnect, "3/r", agent, "h", "token refused", kNow);
  EXPECT_EQ(EncodeJobInfo(unstarted),
            R"j({"ID":"3/r","Type":"connect","State":"completed","Source":"3 (edge)","Destination":"h","Port":"N/A",)j"
            R"j("Duration":"N/A","RTT":"N/A","Speed":"N/A","Size":"N/A","Status":"failed","Updated":")j" +
                FormatJobTime(kNow) + R"j(","Reason":"token refused","Schedule":"","Degraded":""})j");
}

TEST(JobResults, OverdueJobsEndFailedAfterTheirLengthAndTenMinutes) {
  // The poll's last reason is often the job's own Reason: it is kept, not overwritten first.
  JobInfo job{.Type = "speed", .State = "pending", .Duration = "20", .Status = "failed", .Reason = "connection refused"};
  EXPECT_EQ(ResultWaitLimit(job), std::chrono::seconds(620));
  EndOverdueJob(job, job.Reason, kNow);
  EXPECT_EQ(job.State, "complete");
  EXPECT_EQ(job.Status, "failed");
  EXPECT_EQ(job.Reason, "no result within 10 min 20 s (last poll: connection refused)");
  EXPECT_EQ(job.Updated, FormatJobTime(kNow));
  for (const char* odd : {"", "x", "-4", "99999999"}) {
    EXPECT_EQ(ResultWaitLimit(JobInfo{.Duration = odd}), kResultGrace) << odd;
  }
}

TEST(JobResults, PendingSpeedJobNamesBothAgents) {
  SpeedTestStruct request;
  request.SourceAgent = Agent{.ID = "1", .Name = "a"};
  request.FetchingAgent = Agent{.ID = "2", .Name = "b"};
  request.Duration = "3";
  JobInfo job = PendingSpeedJob("2/r", request);
  EXPECT_EQ(EncodeJobInfo(job),
            R"j({"ID":"2/r","Type":"speed","State":"pending","Source":"1 (a)","Destination":"2 (b)","Port":"",)j"
            R"j("Duration":"3","RTT":"","Speed":"","Size":"","Status":"","Updated":"0001-01-01T00:00:00Z","Reason":"","Schedule":"","Degraded":""})j");
}

TEST(JobResults, PollAnswers) {
  using Items = std::vector<ResultDataStruct>;
  struct Case {
    const char* name;
    std::string state;
    std::optional<Items> data;
    bool decoded;
    PollOutcome outcome;
    std::string wantState, wantStatus, wantRTT, wantSpeed, wantSize;
    bool stamped;
    std::string wantReason = "";  // the earlier poll's reason stays while the job is pending
  } cases[] = {
      {"still pending", "pending", std::nullopt, true, PollOutcome::kWrite, "pending", "", "", "", "", true,
       "timed out"},
      {"complete", "complete",
       Items{{"RTT", "success", "ms", "35"}, {"Throughput", "success", "bps", "8000000"},
             {"Data Size", "success", "KB", "1024"}},
       true, PollOutcome::kWrite, "complete", "success", "35 ms", "8.0 Mbps", "1.0 MB", true},
      {"complete without items", "complete", Items{}, true, PollOutcome::kWrite, "complete", "failed", "", "", "", true,
       "no result: the fetching agent got no answer from the sending agent"},
      {"download failed", "complete", Items{{"RTT", "failed", "", "0"}}, true, PollOutcome::kWrite, "complete",
       "failed", "0 ms", "", "", true, "the test data download failed or was refused"},
      {"unreadable numbers", "complete",
       Items{{"Throughput", "success", "", "fast"}, {"Data Size", "success", "", "9223372036854775807"},
             {"rtt", "success", "", "1"}},
       true, PollOutcome::kWrite, "complete", "", "", "Unknown", "Unknown", true},
      {"later item wins", "complete", Items{{"RTT", "failed", "", "1"}, {"RTT", "success", "", "2"}}, true,
       PollOutcome::kWrite, "complete", "success", "2 ms", "", "", true},
      {"other state kept", "weird", std::nullopt, true, PollOutcome::kWrite, "weird", "", "", "", "", true},
      {"forgotten by the agent", "", std::nullopt, true, PollOutcome::kWrite, "complete", "failed", "", "", "", true,
       "the fetching agent no longer knows the test (restarted, or the result was older than 2 minutes)"},
      {"not JSON", "", std::nullopt, false, PollOutcome::kUnchanged, "pending", "", "", "", "", false, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobInfo job;
    job.State = "pending";
    job.Reason = "timed out";  // from an earlier poll that found the agent unreachable
    job.Updated = std::string(kZeroJobTime);
    SpeedTestStruct answer;
    answer.State = c.state;
    answer.Data = c.data;
    EXPECT_EQ(ApplyPollAnswer(job, answer, c.decoded, kNow), c.outcome);
    EXPECT_EQ(job.State, c.wantState);
    EXPECT_EQ(job.Status, c.wantStatus);
    EXPECT_EQ(job.RTT, c.wantRTT);
    EXPECT_EQ(job.Speed, c.wantSpeed);
    EXPECT_EQ(job.Size, c.wantSize);
    EXPECT_EQ(job.Reason, c.wantReason);
    EXPECT_EQ(job.Updated, c.stamped ? FormatJobTime(kNow) : std::string(kZeroJobTime));
  }
}

TEST(JobResults, BodiesAndLogText) {
  EXPECT_EQ(AgentCallBody({{"hostName", "a\"b"}, {"port", "80"}}), R"({"hostName":"a\"b","port":"80"})");
  EXPECT_EQ(WithoutAuthToken(R"({"uri":"x","AuthToken" : "se\"cret","state":"AuthToken"})"),
            R"({"uri":"x","AuthToken" : "","state":"AuthToken"})");
  EXPECT_EQ(WithoutAuthToken(R"({"AuthToken":null})"), R"({"AuthToken":null})");
}

}  // namespace
}  // namespace pv::server
