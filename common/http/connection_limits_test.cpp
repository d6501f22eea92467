// Tests of the client keys, the header budget and the throttled log of the frame's limits.
#include "common/http/connection_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/process_log.h"

namespace pv::frame {
namespace {

using namespace std::chrono_literals;

// Checks the client keys, the budget's arithmetic and the timing of the log one after another. The
// log test passes its own time points to LimitLog, so it never sleeps and the interval's edges are
// exact. Its lines arrive through the gLines pointer, set before the sink is installed.
TEST(ConnectionLimits, AddressKeyCountsAnIpv6HostByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressKey(boost::asio::ip::make_address(c.address)), c.key) << c.address;
}

TEST(ConnectionLimits, HeaderBudgetTakesOnlyWhatFits) {
  HeaderBudget b(100);
  EXPECT_TRUE(b.Take(60));
  // 60 + 41 is one over the limit. The refusal must take nothing, or the 40 that follows would not
  // fit exactly.
  EXPECT_FALSE(b.Take(41));
  EXPECT_EQ(b.used(), 60u);
  EXPECT_TRUE(b.Take(40));
  EXPECT_FALSE(b.Take(1));
  b.Give(100);
  EXPECT_FALSE(b.Take(101));
  EXPECT_TRUE(b.Take(100));
}

std::vector<std::string>* gLines = nullptr;
void captureLine(std::string_view line) { gLines->emplace_back(line); }

TEST(ConnectionLimits, LimitLogWritesTheFirstEventThenCountsAtMostEveryInterval) {
  std::vector<std::string> lines;
  gLines = &lines;
  SetLogSinkForTest(captureLine);
  LimitLog log(10s);
  Clock::time_point t0{};
  log.Note(LimitEvent::kRefused, "connection from 192.0.2.7 refused", t0 + 1s);
  log.Note(LimitEvent::kRefused, "connection from 192.0.2.8 refused", t0 + 2s);
  log.Note(LimitEvent::kEvicted, "closed one", t0 + 3s);
  // Only 9 seconds have passed since the line at t0 + 1s, so both waiting events stay pending.
  log.Flush(t0 + 10s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("http: connection from 192.0.2.7 refused; "), std::string::npos) << lines[0];
  // The event is counted before the interval is tested, so it appears in the line it sets off.
  log.Note(LimitEvent::kHeaderBudget, "header refused", t0 + 11s);  // due: written with the counts
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("in the last 10s: 1 connections refused with 503, 0 closed before the handshake, "
                          "1 idle connections closed to make room, 1 request headers refused"),
            std::string::npos)
      << lines[1];
  log.Flush(t0 + 30s);  // nothing waiting
  // The empty flush left the last line at t0 + 11s. With nothing waiting and 29 seconds gone, this
  // event gets its own line.
  log.Note(LimitEvent::kDropped, "closed before the handshake", t0 + 40s);  // after a quiet spell
  SetLogSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("http: closed before the handshake; "), std::string::npos) << lines[2];
  EXPECT_EQ(log.total(LimitEvent::kRefused), 2u);
  EXPECT_EQ(log.total(LimitEvent::kDropped), 1u);
}

}  // namespace
}  // namespace pv::frame
