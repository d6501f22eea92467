// The test data stream: its length rules and its content.
#include "common/http/test_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "common/client/stream_download.h"
#include "common/http/https_server.h"
#include "common/testing/loopback_https.h"
#include "common/testing/temp_folder.h"

namespace pv {
namespace {

using namespace std::chrono_literals;

// Each row goes in as a raw query, so decoding and the length rule are checked together: %2B7
// decodes to +7 and gives 7, while a bare + becomes a blank and the value falls back to 1. Of
// repeated keys the first counts. A number past the 64-bit range gives 1 and is not clamped, yet
// INT64_MAX itself is kept.
TEST(TestData, SecondsRules) {
  struct Case {
    std::string query;
    std::int64_t seconds;
  } cases[] = {
      {"", 1},           {"seconds=", 1},      {"seconds=abc", 1},  {"seconds=5", 5},
      {"seconds=%2B7", 7}, {"seconds=+7", 1} /* "+" in a query is a blank */, {"seconds=-2", -2},   {"seconds=0", 0},    {"seconds=5x", 1},
      {"seconds=+-5", 1}, {"seconds=99999999999999999999", 1},       {"seconds=9223372036854775807", INT64_MAX},
      {"seconds=3&seconds=9", 3},             {"other=4", 1},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.rawQuery = c.query;
    EXPECT_EQ(TestDataSeconds(r), c.seconds) << c.query;
  }
}

// Zero and negative lengths pass through TestDataSeconds unchanged, so these rows reach the
// handler with no time to stream; exactly one 1024-byte block must still come out.
TEST(TestData, NoTimeLeftStillSendsOneBlockOfLettersAndDigits) {
  for (const char* query : {"seconds=0", "seconds=-3"}) {
    http::ResponseRecorder w;
    http::Request r;
    r.rawQuery = query;
    TestData(w, r);
    EXPECT_EQ(w.status, 200) << query;
    EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/plain") << query;
    ASSERT_EQ(w.body.size(), 1024u) << query;
    EXPECT_EQ(w.body.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
  }
}

// The asked seconds are held to 0 to 60 before the 10-second margin is added: -3 gives 0 + 10, an
// empty query 1 + 10, and 61 gives 60 + 10. Adding the margin to INT64_MAX first would overflow.
TEST(TestData, WriteLimitCoversTheAskedSecondsAndAMargin) {
  struct Case {
    const char* query;
    std::chrono::seconds limit;
  } cases[] = {
      {"seconds=25", 35s}, {"seconds=30", 40s}, {"seconds=0", 10s}, {"seconds=-3", 10s}, {"", 11s},
      {"seconds=60", 70s}, {"seconds=61", 70s}, {"seconds=9223372036854775807", 70s},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.rawQuery = c.query;
    EXPECT_EQ(TestDataWriteLimit(TestDataSeconds(r)), c.limit) << c.query;
    if (TestDataSeconds(r) > 0) continue;  // only the streams that end at once are run here
    http::ResponseRecorder w;
    TestData(w, r);
    // Ties the handler to the rule: TestData must set on its own writer the limit that
    // TestDataWriteLimit computes.
    EXPECT_EQ(w.writeLimit, c.limit) << c.query;
  }
}

// Through the frame: a stream longer than the server's write limit comes whole, while another
// streaming answer on the same server is still cut off at that limit.
TEST(TestData, OutlastsTheServersWriteLimitWhileOtherAnswersKeepIt) {
  test::TempFolder folder("pv_testdata_");
  ASSERT_FALSE(folder.path().empty());
  Result<ServerSettings> s = test::LoopbackHttpsSettings(folder.path(), "frame");
  ASSERT_TRUE(s.ok()) << s.message();
  // Shorter than both 3-second answers below, so each would be cut off by it; the test data stream
  // survives because its own limit is 3 + 10 = 13 seconds.
  s->writeTimeout = 1s;
  auto server = HttpsServer::Start(*s, [](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/rest/v1/testdata") return TestData(w, r);
    const std::string piece(64 << 10, 'x');
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
      // A refused write ends the handler at once instead of looping until the 3 seconds are over.
      if (!w.write(piece)) return;
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(server.ok()) << server.message();
  const std::string base = "https://127.0.0.1:" + std::to_string((*server)->port());

  client::Answer stream = client::DownloadDiscarding(base + "/rest/v1/testdata?seconds=3", {}, 20s);
  EXPECT_TRUE(stream.ok()) << stream.error;
  EXPECT_GE(stream.endedAfter, 3s);
  client::Answer other = client::DownloadDiscarding(base + "/other", {}, 20s);
  // Answered but not ok: the response had begun before it failed, which tells a cut-off body from
  // a server that was never reached.
  EXPECT_TRUE(other.answered);
  EXPECT_FALSE(other.ok()) << "cut off at the server's 1-second write limit";
  EXPECT_TRUE(stream.trailers.empty()) << "a stream that names no slot ends as before";

  // One of parallel streams ends with the sending side's CPU use in its trailer.
  client::Answer slot = client::DownloadDiscarding(base + "/rest/v1/testdata?seconds=1&streams=2&stream=1", {}, 20s);
  ASSERT_TRUE(slot.ok()) << slot.error;
  // The received trailers are looked up by lower-case name, unlike the spelling in kCpuTrailer.
  // The count comes first because operator[] would add an empty entry for a missing key.
  ASSERT_EQ(slot.trailers.count("pathvane-cpu"), 1u);
  std::optional<CpuUse> cpu = ParseCpuTrailer(slot.trailers["pathvane-cpu"]);
  ASSERT_TRUE(cpu) << slot.trailers["pathvane-cpu"];
  // The trailer carries whole microseconds, so up to 999 ns are lost on the way; a stream of at
  // least one second still reads back as at least 1'000'000'000 ns.
  EXPECT_GE(cpu->wallNs, 1'000'000'000);
  EXPECT_GT(cpu->busiestThreadNs, 0);
  EXPECT_GE(cpu->processNs, cpu->busiestThreadNs);
  // Where threads' switches are counted, both ends give those of their threads; a stream of a
  // second has waits on both. This test's handler writes a whole stream into a fast loopback
  // reader, so its sends hardly wait for the socket while the reader's receiver does.
  const bool counted = ThisThreadSwitches().has_value();
  // The trailer must be there exactly when the platform counts switches. These are ASSERTs because
  // the block below dereferences the optionals.
  ASSERT_EQ(slot.trailers.count("pathvane-cpu-waits"), counted ? 1u : 0u);
  ASSERT_EQ(slot.readerSwitches.has_value(), counted);
  ASSERT_EQ(slot.receiverSwitches.has_value(), counted);
  if (counted) {
    std::optional<StreamWaits> sending = ParseWaitsTrailer(slot.trailers["pathvane-cpu-waits"]);
    ASSERT_TRUE(sending) << slot.trailers["pathvane-cpu-waits"];
    EXPECT_GT(sending->switches.voluntary + sending->switches.involuntary, 0);
    // Both values cover the same stream, so the time its sends waited cannot exceed its wall time.
    EXPECT_LE(sending->socketWaitNs, cpu->wallNs);
    EXPECT_GT(slot.readerSwitches->voluntary, 0);
    EXPECT_GT(slot.receiverSwitches->voluntary, 0);
  }
  EXPECT_GT(slot.socketWaitNs, 0) << "the receiver waited for the sender's bytes at least once";
  EXPECT_LE(slot.socketWaitNs, slot.endedAfter.count());
  (*server)->Stop();
}

// "streams" is judged first, then "stream" against the number just read, so stream 5 of 4 is told
// the range 1 to 4. Naming only one of the two is an error that quotes an empty value; naming
// neither is the plain {0, 0} slot.
TEST(TestData, StreamSlotRules) {
  struct Case {
    std::string query;
    TestDataStreamSlot slot;
    std::string error;
  } cases[] = {
      {"seconds=5", {0, 0}, ""},
      {"streams=4&stream=1", {4, 1}, ""},
      {"streams=16&stream=16", {16, 16}, ""},
      {"streams=0&stream=1", {}, "Invalid streams 0: a whole number from 1 to 16 is allowed"},
      {"streams=17&stream=1", {}, "Invalid streams 17: a whole number from 1 to 16 is allowed"},
      {"streams=x&stream=1", {}, "Invalid streams x: a whole number from 1 to 16 is allowed"},
      {"stream=1", {}, "Invalid streams : a whole number from 1 to 16 is allowed"},
      {"streams=4", {}, "Invalid stream : a whole number from 1 to 4 is allowed"},
      {"streams=4&stream=5", {}, "Invalid stream 5: a whole number from 1 to 4 is allowed"},
      {"streams=4&stream=0", {}, "Invalid stream 0: a whole number from 1 to 4 is allowed"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.rawQuery = c.query;
    Result<TestDataStreamSlot> slot = TestDataSlotOf(r);
    EXPECT_EQ(slot.ok() ? "" : slot.message(), c.error) << c.query;
    if (slot.ok()) {
      EXPECT_TRUE(slot->streams == c.slot.streams && slot->stream == c.slot.stream) << c.query;
    }
  }
  // The same rule through the handler: a bad slot is answered 400 with the rule's message and a
  // newline, even though seconds=0 alone would be a valid request.
  http::ResponseRecorder w;
  http::Request r;
  r.rawQuery = "seconds=0&streams=4&stream=9";
  TestData(w, r);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "Invalid stream 9: a whole number from 1 to 4 is allowed\n");
}

// Nanoseconds are cut, not rounded, to microseconds: 3'000'000'999 is written as 3000000 and reads
// back as 3'000'000'000, so a round trip may lose up to 999 ns.
TEST(TestData, CpuTrailerText) {
  CpuUse use{.wallNs = 2'000'001'000, .processNs = 3'000'000'999, .busiestThreadNs = 1'500'000'000};
  EXPECT_EQ(CpuTrailerText(use), "process_us=3000000, thread_us=1500000, wall_us=2000001");
  std::optional<CpuUse> back = ParseCpuTrailer(CpuTrailerText(use));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->processNs, 3'000'000'000);
  EXPECT_EQ(back->busiestThreadNs, 1'500'000'000);
  EXPECT_EQ(back->wallNs, 2'000'001'000);
  EXPECT_TRUE(ParseCpuTrailer("process_us=3,thread_us=2,wall_us=1")) << "the form older agents send";
  // The reader wants exactly these three keys in this order with no negative values. The last row
  // is all digits but is refused too: 99999999999999999 us times 1000 does not fit in 64 bits of
  // nanoseconds.
  for (const char* bad : {"", "process_us=1, thread_us=2", "process_us=1, thread_us=2, wall_us=x",
                          "process_us=-1, thread_us=2, wall_us=3", "thread_us=2, process_us=1, wall_us=3",
                          "process_us=1, thread_us=2, wall_us=3, more=4", "process_us=99999999999999999, thread_us=0, wall_us=0"})
    EXPECT_FALSE(ParseCpuTrailer(bad)) << bad;
}

// Only the socket wait is scaled, 7'000'999 ns to 7000 us; the two switch counts are written as
// they are. Reading back tolerates outer blanks and a missing blank after a comma.
TEST(TestData, WaitsTrailerText) {
  EXPECT_EQ(WaitsTrailerText(StreamWaits{ThreadSwitches{12, 3456}, 7'000'999}),
            "voluntary=12, involuntary=3456, socket_wait_us=7000");
  std::optional<StreamWaits> back = ParseWaitsTrailer(" voluntary=12,involuntary=3456, socket_wait_us=7000 ");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->switches.voluntary, 12);
  EXPECT_EQ(back->switches.involuntary, 3456);
  EXPECT_EQ(back->socketWaitNs, 7'000'000);
  // A plus sign is refused here, though the "seconds" value of a query may carry one.
  for (const char* bad : {"", "voluntary=1, involuntary=2", "involuntary=2, voluntary=1, socket_wait_us=0",
                          "voluntary=1, involuntary=-2, socket_wait_us=0", "voluntary=1, involuntary=2, socket_wait_us=3, more=4",
                          "voluntary=+1, involuntary=2, socket_wait_us=0", "voluntary=1; involuntary=2; socket_wait_us=0",
                          "voluntary=1, involuntary=2, socket_wait_us=99999999999999999"})
    EXPECT_FALSE(ParseWaitsTrailer(bad)) << bad;
}

}  // namespace
}  // namespace pv
