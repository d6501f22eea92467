// The send pipe over a socket pair: bytes arrive whole and in order, a peer that stops reading
// ends in a timeout, a closed peer in an error, and both errors stay.
#include "common/http/send_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace pv::frame {
namespace {

using namespace std::chrono_literals;
using Clock = SendPipe::Clock;

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void closePeer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

std::string positional(std::size_t from, std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 23);
  return s;
}

TEST(SendPipe, BytesArriveWholeAndInOrderAndBuffersComeBackEmpty) {
  SocketPair sp;
  ASSERT_GE(sp.fds[0], 0);
  std::string expected;
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(sp.fds[1], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  {
    SendPipe pipe(sp.fds[0]);
    std::string bytes;
    for (std::size_t size : {1u, 300000u, 7u, 65536u, 1048576u, 16385u, 2u}) {
      bytes = positional(expected.size(), size);
      expected += bytes;
      ASSERT_FALSE(pipe.Hand(bytes, Clock::now() + 10s));
      EXPECT_TRUE(bytes.empty());
    }
    EXPECT_FALSE(pipe.Drain());
  }
  ::shutdown(sp.fds[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// A peer that reads nothing fills the socket: handing waits until its deadline, the buffer being
// sent fails at its own, and from then on every call reports that failure at once.
TEST(SendPipe, StalledPeerEndsInATimeoutThatStays) {
  SocketPair sp;
  ASSERT_GE(sp.fds[0], 0);
  SendPipe pipe(sp.fds[0]);
  std::error_code ec;
  Clock::time_point deadline = Clock::now() + 300ms;
  for (int i = 0; i < 64 && !ec; ++i) {
    std::string bytes(1 << 20, 'x');
    ec = pipe.Hand(bytes, deadline);
  }
  EXPECT_EQ(ec, std::errc::timed_out);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(pipe.Drain(), std::errc::timed_out);
  std::string more = "late";
  EXPECT_EQ(pipe.Hand(more, Clock::now() + 10s), std::errc::timed_out);
  EXPECT_EQ(more, "late");  // not taken
}

TEST(SendPipe, ClosedPeerIsAnErrorNotSuccess) {
  SocketPair sp;
  ASSERT_GE(sp.fds[0], 0);
  sp.closePeer();
  SendPipe pipe(sp.fds[0]);
  std::string bytes(4096, 'x');
  EXPECT_FALSE(pipe.Hand(bytes, Clock::now() + 10s));  // queued; the send fails on the pipe's thread
  std::error_code ec = pipe.Drain();
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, std::errc::timed_out);
  bytes = "again";
  EXPECT_EQ(pipe.Hand(bytes, Clock::now() + 10s), ec);
}

// Stopping a pipe whose send waits on a full socket drops what is left instead of waiting for
// its deadline (the test would run into ctest's limit otherwise).
TEST(SendPipe, StopsWhileASendWaits) {
  SocketPair sp;
  ASSERT_GE(sp.fds[0], 0);
  auto pipe = std::make_unique<SendPipe>(sp.fds[0]);
  std::string bytes(8 << 20, 'x');
  ASSERT_FALSE(pipe->Hand(bytes, Clock::now() + 1h));
  std::this_thread::sleep_for(50ms);
  pipe.reset();
  char c;
  EXPECT_EQ(::recv(sp.fds[1], &c, 1, MSG_DONTWAIT), 1);  // some of it went out before the stop
}

}  // namespace
}  // namespace pv::frame
