// The stream and CPU figures of a speed answer in the job record, and their readings for pages.
#include "server/jobs/speed_figures.h"

#include <gtest/gtest.h>

namespace pv::server {
namespace {

TEST(SpeedFigures, AnswerMembersFillTheJob) {
  // Streams starts out set, so this case cannot tell whether the count came from the answer; the
  // other members start empty and do show it.
  JobInfo job{.Type = "speed", .Streams = "2"};
  // "stream_bytes" and "cpu_bound" have no field in AnswerFigures, so the answer also shows that
  // unknown members do not hinder the rest.
  ApplySpeedFigures(job, R"({"state":"complete","Data":[],"streams":2,"stream_bps":[1000,2000],)"
                         R"("stream_bytes":[10,20],"fetch_process_us":300,"fetch_thread_us":200,"fetch_wall_us":1000,)"
                         R"("send_process_us":50,"send_thread_us":950,"send_wall_us":1000,"cpu_bound":true,)"
                         R"("cpu_bound_side":"sending"})");
  EXPECT_EQ(job.StreamBps, "1000,2000");
  EXPECT_EQ(job.FetchProcessUs, "300");
  EXPECT_EQ(job.FetchThreadUs, "200");
  EXPECT_EQ(job.FetchWallUs, "1000");
  EXPECT_EQ(job.SendProcessUs, "50");
  EXPECT_EQ(job.SendThreadUs, "950");
  EXPECT_EQ(job.SendWallUs, "1000");
  EXPECT_EQ(job.CPUBound, "sending");
  EXPECT_EQ(CpuBoundOf(job.CPUBound), CpuBound::kSending);
  EXPECT_EQ(ThreadPercent(job.SendThreadUs, job.SendWallUs), "95");
  // StreamRates reads back the very text ApplySpeedFigures wrote, so the two must agree on the
  // comma form.
  EXPECT_EQ(StreamRates(job), (std::vector<std::int64_t>{1000, 2000}));
}

TEST(SpeedFigures, WhatDoesNotReadStaysEmpty) {
  // The original answer (no stream members) leaves the job as it is.
  JobInfo plain{.Type = "speed"};
  ApplySpeedFigures(plain, R"({"state":"complete","Data":[{"type":"RTT","status":"success","unit":"ms","value":"1"}]})");
  EXPECT_EQ(plain.StreamBps, "");
  EXPECT_EQ(plain.CPUBound, "") << "not measured";
  // Text that is not JSON yields no rates, so the call returns early and CPUBound stays empty
  // rather than turning into "no".
  ApplySpeedFigures(plain, "not json");
  EXPECT_EQ(plain.CPUBound, "");

  JobInfo odd{.Type = "speed"};
  // The list is not empty, so the call gets past its early return and judges each figure: a
  // fraction, a negative, a number in quotes and one beyond int64 all end up empty.
  ApplySpeedFigures(odd, R"({"streams":2.5,"stream_bps":[1,-2],"fetch_process_us":-1,"fetch_thread_us":1.5,)"
                         R"("fetch_wall_us":"7","send_wall_us":1e30,"cpu_bound_side":"<b>"})");
  EXPECT_EQ(odd.Streams, "");
  EXPECT_EQ(odd.StreamBps, "") << "a list with a negative rate is not kept";
  EXPECT_EQ(odd.FetchProcessUs, "");
  EXPECT_EQ(odd.FetchThreadUs, "");
  EXPECT_EQ(odd.FetchWallUs, "");
  EXPECT_EQ(odd.SendWallUs, "");
  EXPECT_EQ(odd.CPUBound, "no") << "measured, and no side named that the server knows";

  // An empty piece, a letter, a plus sign and a negative rate: each spoils the list even though
  // some pieces would read well.
  for (const char* bad : {"1,,2", "1,x", "+1", "1,-2"}) {
    EXPECT_TRUE(StreamRates(JobInfo{.StreamBps = bad}).empty()) << bad;
  }
  EXPECT_EQ(ThreadPercent("", "1000"), "");
  // A wall time of 0 must be turned down before the division.
  EXPECT_EQ(ThreadPercent("5", "0"), "");
  EXPECT_EQ(CpuBoundText(CpuBoundOf("both")), "CPU-bound (both agents)");
  EXPECT_EQ(CpuBoundText(CpuBoundOf("no")), "");
  EXPECT_EQ(CpuBoundText(CpuBoundOf("")), "");
}

}  // namespace
}  // namespace pv::server
