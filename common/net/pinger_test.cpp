// Tests of the ICMP pinger: packet codec, replies on loopback, idle windows in a namespace of the
// test's own, Stop(), the unprivileged datagram fallback, and series (on loopback, on a lossy
// loopback whose namespace drops every fourth echo reply, on a silent address), and their send
// times from the kernel's transmit stamps or, without them, from the clock.
#include "common/net/pinger.h"

#include <arpa/inet.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "common/testing/netns.h"

namespace pv {
namespace {

using namespace std::chrono_literals;
using pv::test::RunInFreshNetns;

IPv4Address Loopback() { return {{127, 0, 0, 1}}; }

// Records every report with the time it came.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<PingEvent, std::chrono::steady_clock::time_point>> events;
  std::function<void(const PingEvent&)> Sink() {
    return [this](const PingEvent& e) {
      std::lock_guard lock(mu);
      events.emplace_back(e, std::chrono::steady_clock::now());
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

TEST(InternetChecksumTest, KnownValuesAndOddLength) {
  // RFC 1071's example words sum to 0xddf2, so the checksum is its complement.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(InternetChecksum(rfc), 0x220d);
  const uint8_t odd[] = {0x01, 0x02, 0x03};  // 0x0102 + 0x0300
  EXPECT_EQ(InternetChecksum(odd), static_cast<uint16_t>(~0x0402));
}

TEST(EchoCodecTest, RequestCarriesFieldsAndValidChecksum) {
  auto packet = BuildEchoRequest(0xbeef, 0x1234, 0x0102030405060708ull);
  ASSERT_EQ(packet.size(), 16u);
  EXPECT_EQ(packet[0], 8);
  EXPECT_EQ(packet[1], 0);
  EXPECT_EQ(InternetChecksum(packet), 0) << "a packet with its checksum sums to zero";
  // The same bytes turned into a reply parse back to the same fields.
  packet[0] = 0;
  auto reply = ParseEchoReply(packet, false);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->identifier, 0xbeef);
  EXPECT_EQ(reply->sequence, 0x1234);
  EXPECT_EQ(reply->payload, 0x0102030405060708ull);
}

TEST(EchoCodecTest, ParsesOnlyWellFormedEchoReplies) {
  std::vector<uint8_t> icmp = BuildEchoRequest(7, 9, 42);
  icmp[0] = 0;
  std::vector<uint8_t> ip = {0x45, 0, 0, 36, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
  auto withIp = [&](std::vector<uint8_t> header, std::vector<uint8_t> body) {
    header.insert(header.end(), body.begin(), body.end());
    return header;
  };
  auto changed = [](std::vector<uint8_t> v, size_t at, uint8_t value) {
    v[at] = value;
    return v;
  };
  std::vector<uint8_t> ip_options = ip;
  ip_options[0] = 0x46;
  ip_options.insert(ip_options.end(), {1, 1, 1, 0});  // one 4-byte word of options

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool ip_header;
    bool parses;
  };
  std::vector<Case> cases = {
      {"bare reply", icmp, false, true},
      {"reply behind IP header", withIp(ip, icmp), true, true},
      {"reply behind IP header with options", withIp(ip_options, icmp), true, true},
      {"echo request", changed(icmp, 0, 8), false, false},
      {"nonzero code", changed(icmp, 1, 3), false, false},
      {"short payload", std::vector<uint8_t>(icmp.begin(), icmp.end() - 1), false, false},
      {"long payload", withIp(icmp, {0}), false, false},
      {"IP header expected, none", icmp, true, false},
      {"not IPv4", withIp(changed(ip, 0, 0x65), icmp), true, false},
      {"IHL too small", withIp(changed(ip, 0, 0x44), icmp), true, false},
      {"IHL past the end", std::vector<uint8_t>{0x4f, 0, 0, 0}, true, false},
      {"not ICMP", withIp(changed(ip, 9, 6), icmp), true, false},
      {"empty", {}, true, false},
  };
  for (const auto& c : cases) {
    auto reply = ParseEchoReply(c.packet, c.ip_header);
    EXPECT_EQ(reply.has_value(), c.parses) << c.name;
    if (reply) {
      EXPECT_EQ(reply->payload, 42u) << c.name;
    }
  }
}

TEST(PingerTest, LoopbackReplies) {
  auto event = FirstPingEvent(Loopback(), 2000ms);
  ASSERT_EQ(event.kind, PingEventKind::kReply);
  EXPECT_TRUE(event.kernelStamp && event.kernelSendStamp) << "both ends stamped by the kernel";
  EXPECT_GT(event.rtt, 0ns);
  EXPECT_LT(event.rtt, 500ms);
}

// Sees the echo requests sent inside the calling thread's namespace: (identifier, sequence).
class RequestCapture {
 public:
  RequestCapture() { fd_ = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP); }
  ~RequestCapture() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<std::pair<uint16_t, uint16_t>> Requests() {
    std::vector<std::pair<uint16_t, uint16_t>> seen;
    uint8_t buf[1500];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) {
      size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
      if (static_cast<size_t>(n) == ihl + 16 && buf[ihl] == 8) {
        seen.emplace_back(buf[ihl + 4] << 8 | buf[ihl + 5], buf[ihl + 6] << 8 | buf[ihl + 7]);
      }
    }
    return seen;
  }

 private:
  int fd_ = -1;
};

TEST(PingerTest, SilentAddressGivesIdleEachWindowWithNewRequest) {
  bool ran = RunInFreshNetns([] {
    // The namespace's loopback ignores echo requests: an address that never answers.
    ASSERT_TRUE(pv::test::WriteProcSys("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
    RequestCapture capture;
    ASSERT_TRUE(capture.ok());
    Recorder rec;
    auto started = std::chrono::steady_clock::now();
    auto pinger = Pinger::Start(Loopback(), 150ms, rec.Sink());
    while (rec.Count() < 2 && std::chrono::steady_clock::now() - started < 5s) {
      std::this_thread::sleep_for(10ms);
    }
    pinger->Stop();
    ASSERT_GE(rec.events.size(), 2u);
    for (const auto& [event, at] : rec.events) EXPECT_EQ(event.kind, PingEventKind::kIdle);
    EXPECT_GE(rec.events[0].second - started, 150ms) << "idle only after the whole window";
    EXPECT_GE(rec.events[1].second - started, 300ms);

    auto requests = capture.Requests();
    ASSERT_GE(requests.size(), 2u) << "one request per window";
    EXPECT_NE(requests[0], requests[1]) << "each window draws a new identifier and sequence";
  });
  if (!ran) GTEST_SKIP() << "network namespaces are not available";
}

TEST(PingerTest, FirstPingEventOnSilentAddressIsIdle) {
  bool ran = RunInFreshNetns([] {
    ASSERT_TRUE(pv::test::WriteProcSys("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
    EXPECT_EQ(FirstPingEvent(Loopback(), 100ms).kind, PingEventKind::kIdle);
  });
  if (!ran) GTEST_SKIP() << "network namespaces are not available";
}

TEST(PingerTest, StopIsPromptIdempotentAndEndsReports) {
  Recorder rec;
  auto pinger = Pinger::Start(Loopback(), 10s, rec.Sink());
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (rec.Count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(rec.Count(), 1u) << "the reply comes well inside the window";
  auto before = std::chrono::steady_clock::now();
  pinger->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "Stop must not sit out the window";
  pinger->Stop();
  size_t after_stop = rec.Count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.Count(), after_stop);
  pinger.reset();  // destructor after Stop is harmless
}

TEST(PingerTest, StopRightAfterStartWithoutTakingReports) {
  // A report nobody takes must not hold up Stop; the sink here simply drops everything.
  for (int i = 0; i < 20; ++i) {
    auto pinger = Pinger::Start(Loopback(), 1s, [](const PingEvent&) {});
    pinger->Stop();
  }
}

// Runs the first event of a ping to loopback in a child process that has a namespace of its own
// with the given ping_group_range and runs as user nobody (no right to raw sockets). The exit
// status is the event kind, or 100 and up when the setup failed.
int FirstEventAsNobody(const char* ping_group_range) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!pv::test::EnterFreshNetns()) _exit(100);
    if (!pv::test::WriteProcSys("/proc/sys/net/ipv4/ping_group_range", ping_group_range)) _exit(101);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(102);
    _exit(static_cast<int>(FirstPingEvent(Loopback(), 1000ms).kind));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 200;
  return WEXITSTATUS(status);
}

TEST(PingerTest, UnprivilegedUserUsesDatagramSocketOrEnds) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make the namespace and drop to nobody";
  struct Case {
    const char* range;
    PingEventKind expected;
  };
  for (const Case& c : {Case{"65534 65534", PingEventKind::kReply},  // datagram sockets allowed
                        Case{"1 0", PingEventKind::kEnded}}) {        // no ICMP socket at all
    int code = FirstEventAsNobody(c.range);
    if (code == 100) GTEST_SKIP() << "network namespaces are not available";
    EXPECT_EQ(code, static_cast<int>(c.expected)) << "ping_group_range " << c.range;
  }
}

TEST(PingSeriesTest, LoopbackAnswersEveryProbeAtItsInterval) {
  auto started = std::chrono::steady_clock::now();
  PingSeriesResult result = PingSeries(Loopback(), SeriesPlan{5, 200ms, 2000ms}, {});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.error.ok()) << result.error.message();
  ASSERT_EQ(result.times.size(), 5u);
  for (const auto& t : result.times) {
    ASSERT_TRUE(t.has_value());
    EXPECT_GT(*t, 0ns);
    EXPECT_LT(*t, 200ms);
  }
  EXPECT_TRUE(result.kernelStamps) << "Linux stamps every reply in the kernel";
  EXPECT_TRUE(result.kernelSendStamps) << "and every request";
  EXPECT_GE(took, 800ms) << "the fifth probe is due 4 intervals after the first";
  EXPECT_LT(took, 1800ms) << "answered probes do not sit out their windows";
}

TEST(PingSeriesTest, LossyLinkLosesEveryFourthReply) {
  bool ran = RunInFreshNetns([] {
    // The namespace's own firewall drops the 1st, 5th, 9th... echo reply that reaches it.
    int rc = std::system(
        "nft 'add table ip loss; add chain ip loss in { type filter hook input priority 0; }; "
        "add rule ip loss in icmp type echo-reply numgen inc mod 4 0 drop'");
    ASSERT_EQ(rc, 0) << "nft (Debian's nftables, scripts/install-deps.sh) must be able to add the rule";
    PingSeriesResult result = PingSeries(Loopback(), SeriesPlan{20, 200ms, 300ms}, {});
    ASSERT_TRUE(result.error.ok()) << result.error.message();
    ASSERT_EQ(result.times.size(), 20u);
    for (size_t i = 0; i < result.times.size(); ++i) {
      EXPECT_EQ(result.times[i].has_value(), i % 4 != 0) << "probe " << i;
    }
    SeriesSummary summary = Summarize(result.times);
    EXPECT_EQ(summary.received, 15);
    EXPECT_DOUBLE_EQ(summary.lossPercent, 25);
  });
  if (!ran) GTEST_SKIP() << "network namespaces are not available";
}

TEST(PingSeriesTest, SilentAddressLosesAllAfterTheLastWindowAndStopEndsEarly) {
  bool ran = RunInFreshNetns([] {
    ASSERT_TRUE(pv::test::WriteProcSys("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"));
    auto started = std::chrono::steady_clock::now();
    PingSeriesResult lost = PingSeries(Loopback(), SeriesPlan{3, 200ms, 300ms}, {});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(lost.times.size(), 3u);
    for (const auto& t : lost.times) EXPECT_FALSE(t.has_value());
    EXPECT_GE(took, 700ms) << "the last probe, due at 400 ms, waits its whole window";
    EXPECT_LT(took, 1500ms);

    // Asked to stop after the second probe went out: no third, and back within the stop's poll.
    started = std::chrono::steady_clock::now();
    PingSeriesResult stopped = PingSeries(Loopback(), SeriesPlan{10, 1s, 2000ms}, [&] {
      return std::chrono::steady_clock::now() - started > 1100ms;
    });
    EXPECT_EQ(stopped.times.size(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1600ms);
  });
  if (!ran) GTEST_SKIP() << "network namespaces are not available";
}

// Holds echo requests (and UDP datagrams) back on the way out of the calling thread's namespace:
// they leave the loopback device through a slow queue (80 kbit/s), and replies do not wait.
void SlowRequests() {
  int rc = std::system(
      "nft 'add table ip slow; add chain ip slow out { type filter hook output priority 0; }; "
      "add rule ip slow out icmp type echo-request meta priority set 0x00010010; "
      "add rule ip slow out meta l4proto udp meta priority set 0x00010010' && "
      "tc qdisc add dev lo root handle 1: htb default 20 && "
      "tc class add dev lo parent 1: classid 1:10 htb rate 80kbit ceil 80kbit burst 1600 && "
      "tc class add dev lo parent 1: classid 1:20 htb rate 10gbit 2>/dev/null");
  ASSERT_EQ(rc, 0) << "nft and tc (nftables, iproute2) must be able to set up the slow queue";
}

// Fills the slow queue with a few large datagrams, so that the next echo request waits there for
// about a quarter of a second after the pinger read its clock, before the kernel sends it.
void FillSlowQueue() {
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in discard{};
  discard.sin_family = AF_INET;
  discard.sin_port = htons(9);
  discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<char> filler(1400, 'x');
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sendto(udp, filler.data(), filler.size(), 0, reinterpret_cast<sockaddr*>(&discard), sizeof discard),
              static_cast<ssize_t>(filler.size()));
  }
  close(udp);
}

// With transmit stamps, a request held in the queue after its clock reading does not count in
// its time: both ends are the kernel's stamps. Without them (turned off here, as on a kernel that
// refuses them) the send time is the clock read before the send and the wait is in the time; the
// clock text says which. Both the series and the single ping.
TEST(PingSeriesTest, TransmitStampsLeaveTheSendersQueueOutOfTheTime) {
  struct Case {
    bool stamps;
    const char* clock;
  };
  for (const Case& c : {Case{true, "kernel timestamp"}, Case{false, "kernel receive timestamp, user-space send time"}}) {
    SCOPED_TRACE(c.stamps ? "transmit stamps on" : "transmit stamps off");
    UseKernelSendStamps(c.stamps);
    bool ran = RunInFreshNetns([&] {
      SlowRequests();
      FillSlowQueue();
      PingSeriesResult result = PingSeries(Loopback(), SeriesPlan{2, 200ms, 3000ms}, {});
      ASSERT_TRUE(result.error.ok()) << result.error.message();
      ASSERT_EQ(result.times.size(), 2u);
      ASSERT_TRUE(result.times[0].has_value());
      EXPECT_TRUE(result.kernelStamps);
      EXPECT_EQ(result.kernelSendStamps, c.stamps);
      EXPECT_STREQ(PingClock(result.kernelStamps, result.kernelSendStamps).name, c.clock);
      if (c.stamps) {
        EXPECT_LT(*result.times[0], 50ms) << "the time from the stamp of the request leaving to the reply's";
      } else {
        EXPECT_GE(*result.times[0], 100ms) << "the time from the clock read before the send, queue included";
      }

      FillSlowQueue();
      PingEvent event = FirstPingEvent(Loopback(), 3000ms);
      ASSERT_EQ(event.kind, PingEventKind::kReply);
      EXPECT_EQ(event.kernelSendStamp, c.stamps);
      EXPECT_STREQ(PingClock(event.kernelStamp, event.kernelSendStamp).name, c.clock);
      if (c.stamps) {
        EXPECT_LT(event.rtt, 50ms);
      } else {
        EXPECT_GE(event.rtt, 100ms);
      }
    });
    UseKernelSendStamps(true);
    if (!ran) GTEST_SKIP() << "network namespaces are not available";
  }
}

// A series as user nobody through the datagram socket, whose identifier the kernel owns: the
// exit status is the number of probes answered, plus 10 when every send time was the kernel's
// transmit stamp, or 100 and up when the setup failed.
TEST(PingSeriesTest, UnprivilegedSeriesThroughTheDatagramSocket) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make the namespace and drop to nobody";
  pid_t pid = fork();
  if (pid == 0) {
    if (!pv::test::EnterFreshNetns()) _exit(100);
    if (!pv::test::WriteProcSys("/proc/sys/net/ipv4/ping_group_range", "65534 65534")) _exit(101);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(102);
    PingSeriesResult r = PingSeries(Loopback(), SeriesPlan{3, 200ms, 2000ms}, {});
    _exit(r.error.ok() ? static_cast<int>(Summarize(r.times).received) + (r.kernelSendStamps ? 10 : 0) : 103);
  }
  int status = 0;
  ASSERT_TRUE(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "network namespaces are not available";
  EXPECT_EQ(WEXITSTATUS(status), 13) << "3 answered, each timed between the kernel's two stamps";
}

}  // namespace
}  // namespace pv
