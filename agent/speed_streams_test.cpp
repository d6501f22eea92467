// Parallel streams: the stream rule, each stream's address, the total, and the answer members.
#include "agent/speed_streams.h"

#include <gtest/gtest.h>

namespace pv::agent {
namespace {

using namespace std::chrono_literals;

TEST(SpeedStreams, CountRule) {
  SpeedRequest r;
  EXPECT_EQ(*StreamCountOf(r), 0) << "left out: the single download";
  for (double ok : {1.0, 4.0, 16.0}) {
    r.streams = ok;
    EXPECT_EQ(*StreamCountOf(r), static_cast<int>(ok));
  }
  for (auto [bad, text] : {std::pair{0.0, "0"}, {17.0, "17"}, {2.5, "2.5"}, {-3.0, "-3"}, {1e300, "1e+300"}}) {
    r.streams = bad;
    EXPECT_EQ(StreamCountOf(r).message(), std::string("Invalid streams ") + text + ": a whole number from 1 to 16 is allowed");
  }
}

TEST(SpeedStreams, EachStreamNamesItselfInTheQuery) {
  EXPECT_EQ(StreamUri("https://h:1/rest/v1/testdata?seconds=5", 4, 2),
            "https://h:1/rest/v1/testdata?seconds=5&streams=4&stream=2");
  EXPECT_EQ(StreamUri("https://h:1/rest/v1/testdata", 1, 1), "https://h:1/rest/v1/testdata?streams=1&stream=1");
  EXPECT_EQ(StreamUri("https://h:1/t?seconds=5#x", 2, 2), "https://h:1/t?seconds=5&streams=2&stream=2");
}

TEST(SpeedStreams, TotalOfStreams) {
  DownloadOutcome a{true, 200, false, 1000, 5ms, 2000ms, {}};
  DownloadOutcome b{true, 200, false, 3000, 3ms, 2100ms, {}};
  DownloadOutcome total = TotalOf({a, b});
  EXPECT_TRUE(total.answered);
  EXPECT_FALSE(total.broken);
  EXPECT_EQ(total.status, 200);
  EXPECT_EQ(total.bytes, 4000);
  EXPECT_EQ(total.headersAfter, 3ms);
  EXPECT_EQ(total.endedAfter, 2100ms);

  DownloadOutcome refused{true, 401, false, 13, 1ms, 1ms, {}};
  DownloadOutcome unanswered;
  EXPECT_EQ(TotalOf({a, refused}).status, 401);
  EXPECT_TRUE(TotalOf({a, unanswered}).broken) << "a stream that never answered fails the test";
  EXPECT_FALSE(TotalOf({unanswered, unanswered}).answered);
}

TEST(SpeedStreams, MembersAndTheCpuBoundFlag) {
  EXPECT_EQ(StreamMembers(StreamFigures{4, {}, {}, {}}), "\"streams\":4") << "a pending test";

  StreamFigures f;
  f.streams = 2;
  f.each = {DownloadOutcome{true, 200, false, 1'000'000, 1ms, 1000ms, CpuUse{.wallNs = 1'000'000'000, .processNs = 800'000'000, .busiestThreadNs = 950'000'000}},
            DownloadOutcome{true, 200, false, 500'000, 1ms, 0ms, std::nullopt}};
  f.fetchingCpu = CpuUse{.wallNs = 1'000'000'000, .processNs = 1'200'000'000, .busiestThreadNs = 300'000'000};
  f.sendingCpu = SendingCpuOf(f.each);
  EXPECT_EQ(StreamMembers(f),
            "\"streams\":2,\"stream_bps\":[8000000,4000000000],\"stream_bytes\":[1000000,500000],"
            "\"fetch_process_us\":1200000,\"fetch_thread_us\":300000,\"fetch_wall_us\":1000000,"
            "\"send_process_us\":800000,\"send_thread_us\":950000,\"send_wall_us\":1000000,"
            "\"cpu_bound\":true,\"cpu_bound_side\":\"sending\"") << "the sending side's busiest thread: 95 % of a core";

  struct Case {
    std::int64_t fetchThread, sendThread;  // of 1 s
    bool sendReported;
    const char* flag;
  } cases[] = {
      {900'000'000, 0, true, "\"cpu_bound\":false,\"cpu_bound_side\":\"\""},  // exactly 90 % is not above it
      {910'000'000, 0, true, "\"cpu_bound\":true,\"cpu_bound_side\":\"fetching\""},
      {0, 990'000'000, true, "\"cpu_bound\":true,\"cpu_bound_side\":\"sending\""},
      {950'000'000, 950'000'000, true, "\"cpu_bound\":true,\"cpu_bound_side\":\"both\""},
      {100'000'000, 0, false, "\"cpu_bound\":false,\"cpu_bound_side\":\"\""},
  };
  for (const Case& c : cases) {
    StreamFigures g;
    g.streams = 1;
    g.each = {DownloadOutcome{true, 200, false, 1, 1ms, 1s, {}}};
    g.fetchingCpu = CpuUse{.wallNs = 1'000'000'000, .processNs = c.fetchThread, .busiestThreadNs = c.fetchThread};
    if (c.sendReported) g.sendingCpu = CpuUse{.wallNs = 1'000'000'000, .processNs = c.sendThread, .busiestThreadNs = c.sendThread};
    std::string members = StreamMembers(g);
    EXPECT_TRUE(members.ends_with(c.flag)) << members;
    if (!c.sendReported) {
      EXPECT_NE(members.find("\"send_process_us\":null,\"send_thread_us\":null"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pv::agent
