// Tests of name resolution, host:port splitting and the TCP connect probe, all on loopback or in
// a network namespace of the test's own.
#include "common/net/net_probe.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/testing/netns.h"

namespace pv {
namespace {

using namespace std::chrono_literals;

// Runs the resolver, the splitter and the connect probe against real sockets and compares the
// exact error texts, since callers see those. LoopbackSocket supplies the peer in three states:
// listening, bound without listening, and listening with its queue filled up. Tests that need IPv6
// loopback or a network namespace skip themselves where the system has none.
std::string Text(IPv4Address a) { return IPv4Text(a); }

// A TCP socket bound to an ephemeral loopback port; listening unless told otherwise.
struct LoopbackSocket {
  int fd = -1;
  // Stays 0 when a step of the constructor fails; the tests check it before relying on the socket.
  int port = 0;
  LoopbackSocket(int family, bool listening, int backlog = 16) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // An early return leaves fd set, and the destructor still closes it.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    if (listening && listen(fd, backlog) != 0) return;
    // bind was given port 0, so the system chose one, and only getsockname tells which.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~LoopbackSocket() {
    if (fd >= 0) close(fd);
  }
};

TEST(ResolveIPv4Test, LiteralsNamesAndEmpty) {
  auto literal = ResolveIPv4("127.0.0.1");
  ASSERT_TRUE(literal.ok()) << literal.message();
  EXPECT_EQ(Text(literal->address), "127.0.0.1");
  EXPECT_FALSE(literal->unspecified);

  auto name = ResolveIPv4("localhost");
  ASSERT_TRUE(name.ok()) << name.message();
  // Only the prefix is compared, because the system's configuration decides which 127.x.x.x
  // address localhost has.
  EXPECT_EQ(Text(name->address).rfind("127.", 0), 0u) << Text(name->address);

  auto empty = ResolveIPv4("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->unspecified);

  auto v6 = ResolveIPv4("::1");
  EXPECT_FALSE(v6.ok()) << "an IPv6 literal has no IPv4 address";
}

// Unresolvable names are looked up inside a namespace of our own, so no query leaves the host.
TEST(ResolveIPv4Test, UnresolvableNameFails) {
  bool ran = pv::test::RunInFreshNetns([] {
    auto r = ResolveIPv4("no-such-host.invalid");
    ASSERT_FALSE(r.ok());
    // The ending is left open: LookupError words it by the resolver's code, which need not be the
    // one for an unknown name.
    EXPECT_EQ(r.message().rfind("lookup no-such-host.invalid: ", 0), 0u) << r.message();

    auto c = TcpConnect("no-such-host.invalid:80", 2000ms);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.message().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << c.message();
  });
  if (!ran) GTEST_SKIP() << "network namespaces are not available";
}

TEST(SplitHostPortTest, GoForms) {
  struct Case {
    std::string in, host, port, error;
  };
  const std::vector<Case> cases = {
      {"localhost:80", "localhost", "80", ""},
      {"127.0.0.1:", "127.0.0.1", "", ""},
      {":443", "", "443", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {"[fe80::1%lo]:1", "fe80::1%lo", "1", ""},
      {"host:http", "host", "http", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]::80", "", "", "address [::1]::80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.message();
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.message(), c.error);
    }
  }
}

TEST(TcpConnectTest, OpenPortConnects) {
  LoopbackSocket v4(AF_INET, true);
  ASSERT_GT(v4.port, 0);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto r = TcpConnect(host + ":" + std::to_string(v4.port), 2000ms);
    ASSERT_TRUE(r.ok()) << host << ": " << r.message();
    EXPECT_GT(*r, 0ns);
    EXPECT_LT(*r, 2000ms);
  }
}

TEST(TcpConnectTest, BracketedIPv6Literal) {
  LoopbackSocket v6(AF_INET6, true);
  if (v6.port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  std::string port = std::to_string(v6.port);
  auto r = TcpConnect("[::1]:" + port, 2000ms);
  EXPECT_TRUE(r.ok()) << r.message();
  // Without brackets the split at the last colon leaves "::1" as the host, which still contains
  // colons, so the call fails before a connection is tried.
  auto bare = TcpConnect("::1:" + port, 2000ms);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.message(), "dial tcp: address ::1:" + port + ": too many colons in address");
}

TEST(TcpConnectTest, FailuresCarryClearText) {
  std::string closed_port;
  {
    LoopbackSocket bound(AF_INET, false);  // bound but never listening: nothing accepts there
    closed_port = std::to_string(bound.port);
    ASSERT_NE(closed_port, "0");
    // Called while the socket still holds the port, so no other process can start listening on it
    // in the meantime.
    auto refused = TcpConnect("127.0.0.1:" + closed_port, 2000ms);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "dial tcp 127.0.0.1:" + closed_port + ": connect: connection refused");
  }
  struct Case {
    std::string address, error;
  };
  // These are refused while the address text is being read, before a lookup or a socket, so the
  // results do not depend on the network.
  const std::vector<Case> cases = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "dial tcp: address 127.0.0.1:: missing port in address"},
      {"127.0.0.1:abc", "dial tcp: lookup tcp/abc: unknown port"},
      {"127.0.0.1:-1", "dial tcp: lookup tcp/-1: unknown port"},
      {"127.0.0.1:65536", "dial tcp: address 65536: invalid port"},
  };
  for (const auto& c : cases) {
    auto r = TcpConnect(c.address, 2000ms);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.message(), c.error);
  }
}

TEST(TcpConnectTest, SilentPeerTimesOutAtTheLimit) {
  // A listener with a full accept queue drops new handshakes, so the connect never completes.
  LoopbackSocket full(AF_INET, true, 0);
  ASSERT_GT(full.port, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(full.port));
  std::vector<int> fillers;
  // On Linux a backlog of 0 still lets one connection wait, so several are started to use up the
  // room. They are non-blocking because those that find the queue full would otherwise stall the
  // test here.
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fillers.push_back(fd);
  }
  // Gives the loopback handshakes time to reach the queue before the probe starts.
  std::this_thread::sleep_for(50ms);
  std::string address = "127.0.0.1:" + std::to_string(full.port);
  auto start = std::chrono::steady_clock::now();
  auto r = TcpConnect(address, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) close(fd);
  ASSERT_FALSE(r.ok()) << "connected in " << r->count() << " ns";
  // ConnectOne builds this address from the socket address, so the match also shows that the port
  // was filled in correctly.
  EXPECT_EQ(r.message(), "dial tcp " + address + ": i/o timeout");
  // Only the lower bound is fixed: ConnectOne reports a timeout once the deadline has passed, and
  // its deadline is set after this test's start. How far beyond it the call returns depends on the
  // machine's load.
  EXPECT_GE(took, 300ms);
}

}  // namespace
}  // namespace pv
