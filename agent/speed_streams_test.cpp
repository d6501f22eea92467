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
  StreamFigures pending;
  pending.streams = 4;
  EXPECT_EQ(StreamMembers(pending), "\"streams\":4") << "a pending test";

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
            "\"cpu_bound\":true,\"cpu_bound_side\":\"sending\","
            "\"fetch_thread_voluntary\":null,\"fetch_thread_involuntary\":null,"
            "\"send_thread_voluntary\":null,\"send_thread_involuntary\":null,"
            "\"fetch_socket_wait_us\":null,\"send_socket_wait_us\":null")
      << "the sending side's busiest thread: 95 % of a core; no switches or waits counted";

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
    EXPECT_NE(members.find(c.flag), std::string::npos) << members;
    if (!c.sendReported) {
      EXPECT_NE(members.find("\"send_process_us\":null,\"send_thread_us\":null"), std::string::npos);
    }
  }
}

TEST(SpeedStreams, CpuBoundRule) {
  // Over 1 s: the busiest thread's time, its switches (nullopt: the platform counts none) and the
  // time the side's socket thread waited for the socket (nullopt: unknown).
  constexpr ThreadSwitches kSome{300, 900};
  struct Case {
    std::int64_t threadMs;
    std::optional<ThreadSwitches> switches;
    std::optional<std::int64_t> socketWaitMs;
    bool bound;
    const char* why;
  } cases[] = {
      {950, std::nullopt, std::nullopt, true, "above 90 % of a core: nothing else asked"},
      {950, kSome, 900, true, "above 90 % of a core even though the socket made it wait"},
      {900, std::nullopt, std::nullopt, false, "exactly 90 %, nothing counted: the share rule alone"},
      {600, std::nullopt, 0, false, "no switches counted (Windows): the share rule alone"},
      {600, kSome, std::nullopt, false, "socket waits unknown: the share rule alone"},
      {600, kSome, 50, true, "a loaded machine: 60 % of a core and the socket was nearly always ready"},
      {210, ThreadSwitches{1790, 893}, 30, true, "a core's fifth, waiting on its sibling threads, not the socket"},
      {100, kSome, 99, true, "at the floor, the socket ready for all but 9.9 % of the test"},
      {600, kSome, 100, false, "10 % of the test waiting for the socket: the link or the peer set the pace"},
      {670, ThreadSwitches{4430, 1459}, 170, false, "the receiver of a stream whose sender is the limit"},
      {500, kSome, 700, false, "a fast link that is the limit: half a core, the socket mostly not ready"},
      {99, kSome, 0, false, "below the floor: too little work to call the CPU the limit"},
      {20, ThreadSwitches{5627, 3603}, 4900, false, "a slow link on a busy machine"},
  };
  for (const Case& c : cases) {
    CpuUse use{.wallNs = 1'000'000'000, .processNs = c.threadMs * 1'000'000, .busiestThreadNs = c.threadMs * 1'000'000,
               .busiestSwitches = c.switches};
    std::optional<std::int64_t> wait;
    if (c.socketWaitMs) wait = *c.socketWaitMs * 1'000'000;
    EXPECT_EQ(SideCpuBound(use, wait), c.bound) << c.why;
  }
  EXPECT_FALSE(SideCpuBound(CpuUse{.busiestSwitches = kSome}, 0)) << "no time passed";
}

TEST(SpeedStreams, WaitMembersFollowEachSidesBusiestThread) {
  StreamFigures f;
  f.streams = 2;
  // The sending side: each stream's trailers; switches and socket waits are those of the stream
  // whose busiest thread used the most.
  CpuUse slowSend{.wallNs = 1'000'000'000, .processNs = 700'000'000, .busiestThreadNs = 400'000'000,
                  .busiestSwitches = ThreadSwitches{90, 10}};
  CpuUse busySend{.wallNs = 1'000'000'000, .processNs = 800'000'000, .busiestThreadNs = 600'000'000,
                  .busiestSwitches = ThreadSwitches{100, 2000}};
  DownloadOutcome a{true, 200, false, 10, 1ms, 1s, slowSend}, b{true, 200, false, 10, 1ms, 1s, busySend};
  a.sendingSocketWaitNs = 900'000'000;
  b.sendingSocketWaitNs = 30'000'000;
  f.each = {a, b};
  f.sendingCpu = SendingCpuOf(f.each, &f.sendingSocketWaitNs);
  ASSERT_TRUE(f.sendingCpu && f.sendingCpu->busiestSwitches);
  EXPECT_EQ(f.sendingCpu->busiestSwitches->involuntary, 2000);
  EXPECT_EQ(f.sendingSocketWaitNs, 30'000'000);
  f.fetchingCpu = CpuUse{.wallNs = 1'000'000'000, .processNs = 500'000'000, .busiestThreadNs = 300'000'000,
                         .busiestSwitches = ThreadSwitches{7000, 40}};
  f.fetchingSocketWaitNs = 650'000'000;
  std::string members = StreamMembers(f);
  EXPECT_TRUE(members.ends_with("\"cpu_bound\":true,\"cpu_bound_side\":\"sending\","
                                "\"fetch_thread_voluntary\":7000,\"fetch_thread_involuntary\":40,"
                                "\"send_thread_voluntary\":100,\"send_thread_involuntary\":2000,"
                                "\"fetch_socket_wait_us\":650000,\"send_socket_wait_us\":30000"))
      << members;
}

}  // namespace
}  // namespace pv::agent
