// Linux pinger: raw ICMP socket, else the unprivileged ICMP datagram socket; poll() with the
// window deadline and an eventfd for Stop(). Round-trip times run from the kernel's transmit
// time stamp of the request (read from the socket's error queue) to the kernel's receipt time
// stamp of the reply, both CLOCK_REALTIME, so that a stall between reading the clock and the
// packet leaving is not part of the time.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "common/net/pinger.h"
#include "common/net/send_stamps.h"

namespace pv {

namespace {

std::atomic<bool> wantSendStamps{true};

// How long a reply whose request has no transmit stamp yet waits for it: the stamp is queued
// when the request leaves, before any reply can come, so this is only a margin.
constexpr auto kSendStampWait = std::chrono::milliseconds(10);

int64_t timespecNs(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return timespecNs(ts);
}

// Errors that a single send or receive may meet on a working socket (a route that is missing, an
// ICMP error queued on a datagram socket): the request is lost, the pinger goes on.
bool transientError(int err) {
  switch (err) {
    case EINTR: case EAGAIN: case ENETUNREACH: case EHOSTUNREACH: case ENETDOWN:
    case EHOSTDOWN: case ECONNREFUSED: case EPERM: case EACCES: case ENOBUFS: case EMSGSIZE:
    case EINVAL:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Pinger::Impl {
  in_addr address{};  // the target, as the socket calls take it
  std::chrono::nanoseconds window{};
  std::function<void(const PingEvent&)> report;
  int sock = -1;
  bool raw = false;         // raw sockets see the IP header and every ICMP packet
  uint16_t bound_id = 0;    // datagram sockets: the identifier the kernel puts on our requests
  bool kernel_time = false; // receipt time stamps are on (SO_TIMESTAMPNS)
  bool send_stamps = false; // transmit time stamps are on (SO_TIMESTAMPING)
  SendStampBook book;       // the sends whose transmit stamps are awaited
  int wake = -1;            // eventfd written by Stop()
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;
  std::thread thread;
  std::mt19937 rng{std::random_device{}()};

  ~Impl() {
    if (sock >= 0) close(sock);
    if (wake >= 0) close(wake);
  }

  void openSocket();
  // Reads the transmit stamps queued on the socket and matches them to their sends.
  void drainSendStamps();
  // Reads transmit stamps until `done` holds or kSendStampWait has passed.
  void awaitSendStamps(const std::function<bool()>& done);
  void run();
  // Drains the socket; true when a reply matched the request (id, seq, payload).
  bool receive(uint16_t id, uint16_t seq, uint64_t payload, bool& failed);
};

void Pinger::Impl::openSocket() {
  sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  if (sock >= 0) {
    raw = true;
    // Let only echo replies through to us; other ICMP traffic is dropped in the kernel.
    icmp_filter filter{~(1u << ICMP_ECHOREPLY)};
    setsockopt(sock, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  } else {
    // Unprivileged fallback (net.ipv4.ping_group_range): the kernel owns the identifier, which
    // is the socket's local port; bind to a random one so that it is ours to know.
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (sock < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(rng()));
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      local.sin_port = 0;
      if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(sock);
        sock = -1;
        return;
      }
    }
    socklen_t len = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      close(sock);
      sock = -1;
      return;
    }
    bound_id = ntohs(local.sin_port);
  }
  // Receipt stamps through SO_TIMESTAMPNS: unlike the receive stamps of SO_TIMESTAMPING, it
  // stamps a packet that came before the kernel's time stamping was switched on (the first
  // replies of a process) when it is read.
  int on = 1;
  kernel_time = setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  if (wantSendStamps.load()) {
    // Software transmit stamps, on the same clock; each comes back alone (no copy of the
    // packet) with the number of its send.
    unsigned flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                     SOF_TIMESTAMPING_OPT_TSONLY;
    send_stamps = setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
  }
}

void Pinger::Impl::drainSendStamps() {
  if (!send_stamps) return;
  for (;;) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping)) +
                                  CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in)) + 64];
    char data[64];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::optional<int64_t> stamp;
    std::optional<uint32_t> key;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
        scm_timestamping ts{};
        memcpy(&ts, CMSG_DATA(c), sizeof ts);
        if (ts.ts[0].tv_sec != 0 || ts.ts[0].tv_nsec != 0) stamp = timespecNs(ts.ts[0]);
      } else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
        sock_extended_err err{};
        memcpy(&err, CMSG_DATA(c), sizeof err);
        if (err.ee_errno == ENOMSG && err.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && err.ee_info == SCM_TSTAMP_SND) {
          key = err.ee_data;
        }
      }
    }
    if (stamp && key) MatchSendStamp(book, *key, *stamp);
  }
}

void Pinger::Impl::awaitSendStamps(const std::function<bool()>& done) {
  if (!send_stamps) return;
  const auto deadline = std::chrono::steady_clock::now() + kSendStampWait;
  for (;;) {
    drainSendStamps();
    if (done()) return;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd fd{sock, 0, 0};  // a queued stamp shows as POLLERR, which is always reported
    if (ppoll(&fd, 1, &timeout, nullptr) < 0 && errno != EINTR) return;
  }
}

namespace {

// One packet read from a pinger's socket, with its receipt time in ns (CLOCK_REALTIME): the
// kernel's time stamp when it gave one, else the clock read now.
struct Packet {
  ssize_t size = -1;  // -1: the read failed, errno says why
  sockaddr_in from{};
  int64_t received = 0;
  bool kernelStamp = false;
};

Packet readPacket(int sock, uint8_t* buf, size_t size) {
  Packet p;
  // Room for the transmit-stamping option's own receipt report, which some kernels add.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(scm_timestamping))];
  iovec iov{buf, size};
  msghdr msg{};
  msg.msg_name = &p.from;
  msg.msg_namelen = sizeof p.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  p.size = recvmsg(sock, &msg, MSG_DONTWAIT);
  if (p.size < 0) return p;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      p.received = timespecNs(ts);
      p.kernelStamp = true;
    }
  }
  if (!p.kernelStamp) p.received = realtimeNs();
  return p;
}

// Whether a failed read leaves more to drain: a queued ICMP error is cleared by the read that
// reported it; anything else ends the drain.
bool readAgain(int err) {
  return err == EINTR || err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH;
}

}  // namespace

bool Pinger::Impl::receive(uint16_t id, uint16_t seq, uint64_t payload, bool& failed) {
  bool matched = false;
  for (;;) {
    uint8_t buf[1500];
    Packet p = readPacket(sock, buf, sizeof buf);
    if (p.size < 0) {
      if (!transientError(errno)) failed = true;
      if (readAgain(errno)) continue;
      return matched;
    }
    if (matched || p.from.sin_addr.s_addr != address.s_addr) continue;
    auto reply = ParseEchoReply({buf, static_cast<size_t>(p.size)}, raw);
    if (!reply || reply->identifier != id || reply->sequence != seq || reply->payload != payload) {
      continue;
    }
    matched = true;
    // The reply's stamp and the request's are compared only when both are the kernel's.
    std::optional<int64_t> sentNs;
    if (p.kernelStamp) {
      awaitSendStamps([this] { return KernelSendTime(book, 0).has_value(); });
      sentNs = KernelSendTime(book, 0);
      if (sentNs && *sentNs > p.received) sentNs.reset();
    }
    int64_t rtt = p.received - sentNs.value_or(static_cast<int64_t>(reply->payload));
    report(PingEvent{PingEventKind::kReply, std::chrono::nanoseconds(rtt > 0 ? rtt : 0), p.kernelStamp,
                     sentNs.has_value()});
  }
}

void Pinger::Impl::run() {
  if (sock < 0) {
    report(PingEvent{PingEventKind::kEnded});
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = address;
  while (!stopping.load()) {
    uint16_t id = raw ? static_cast<uint16_t>(rng()) : bound_id;
    uint16_t seq = static_cast<uint16_t>(rng());
    ForgetSends(book);  // one request at a time: a stamp of an earlier window is of no use
    uint64_t payload = static_cast<uint64_t>(realtimeNs());
    std::vector<uint8_t> packet = BuildEchoRequest(id, seq, payload);
    if (sendto(sock, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
      if (!transientError(errno)) {
        report(PingEvent{PingEventKind::kEnded});
        return;
      }
      NoteFailedSend(book);
    } else {
      NoteSent(book, 0, static_cast<int64_t>(payload));
    }
    auto deadline = std::chrono::steady_clock::now() + window;
    bool replied = false;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
      int ready = ppoll(fds, 2, &timeout, nullptr);
      if (stopping.load()) return;
      if (ready < 0) {
        if (errno == EINTR) continue;
        report(PingEvent{PingEventKind::kEnded});
        return;
      }
      if (fds[0].revents & POLLNVAL) {
        report(PingEvent{PingEventKind::kEnded});
        return;
      }
      if (fds[0].revents != 0) {
        drainSendStamps();
        bool failed = false;
        if (receive(id, seq, payload, failed)) replied = true;
        if (failed) {
          report(PingEvent{PingEventKind::kEnded});
          return;
        }
      }
    }
    if (!replied) report(PingEvent{PingEventKind::kIdle});
  }
}

ProbeClock PingClock(bool kernelStamp) {
  return kernelStamp ? ProbeClock{"kernel timestamp", 1} : ProbeClock{"user-space clock", 1};
}

void UseKernelSendStamps(bool on) { wantSendStamps.store(on); }

PingSeriesResult PingSeries(IPv4Address address, const SeriesPlan& plan, const SeriesStop& stop) {
  using Clock = std::chrono::steady_clock;
  PingSeriesResult result;
  Pinger::Impl icmp;  // the pinger's socket without its thread: the series runs on the caller's
  std::memcpy(&icmp.address, address.octets.data(), address.octets.size());
  errno = 0;
  icmp.openSocket();
  if (icmp.sock < 0) {
    result.error = Error{std::string("Unable to open an ICMP socket: ") + std::strerror(errno)};
    return result;
  }
  if (!icmp.kernel_time) result.kernelStamps = false;
  if (!icmp.send_stamps) result.kernelSendStamps = false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = icmp.address;
  const uint16_t id = icmp.raw ? static_cast<uint16_t>(icmp.rng()) : icmp.bound_id;
  const uint16_t firstSeq = static_cast<uint16_t>(icmp.rng());
  const auto count = static_cast<size_t>(plan.count);
  // Per probe sent: its send time as carried in its payload, and when its window ends.
  std::vector<int64_t> sentAt;
  std::vector<Clock::time_point> windowEnd;
  // Per probe answered: the receipt time of its reply (0: none yet) and whether the kernel stamped it.
  std::vector<int64_t> receivedAt;
  std::vector<char> receivedByKernel;
  sentAt.reserve(count);
  windowEnd.reserve(count);
  receivedAt.reserve(count);
  receivedByKernel.reserve(count);
  // The send time of probe k for its reply received at `rx`: the kernel's transmit stamp when
  // both ends are the kernel's, else the time carried in the request.
  auto sendTime = [&](size_t k, int64_t rx, bool rxKernel) {
    if (rxKernel) {
      if (auto kt = KernelSendTime(icmp.book, k); kt && *kt <= rx) return std::pair{*kt, true};
    }
    return std::pair{sentAt[k], false};
  };
  // Gives every answered probe its final time, once the stamps still missing had their short
  // wait; says whether any probe's send time had to be the user-space one.
  auto settle = [&] {
    auto stamped = [&] {
      for (size_t k = 0; k < receivedAt.size(); ++k) {
        if (receivedAt[k] != 0 && receivedByKernel[k] && !KernelSendTime(icmp.book, k)) return false;
      }
      return true;
    };
    if (!stamped()) icmp.awaitSendStamps(stamped);
    for (size_t k = 0; k < receivedAt.size(); ++k) {
      if (receivedAt[k] == 0) continue;
      const auto [from, kernel] = sendTime(k, receivedAt[k], receivedByKernel[k] != 0);
      result.times[k] = std::chrono::nanoseconds(std::max<int64_t>(receivedAt[k] - from, 0));
      if (!kernel) result.kernelSendStamps = false;
    }
  };
  result.times.reserve(count);
  size_t open = 0;  // probes before this one are answered or past their window
  const auto start = Clock::now();
  for (;;) {
    auto now = Clock::now();
    while (open < sentAt.size() && (result.times[open] || now >= windowEnd[open])) ++open;
    const bool allSent = sentAt.size() == count;
    if (allSent && open == sentAt.size()) break;
    if (stop && stop()) break;
    if (!allSent && now >= start + static_cast<long>(sentAt.size()) * plan.interval) {
      const auto seq = static_cast<uint16_t>(firstSeq + sentAt.size());
      const int64_t payload = realtimeNs();
      std::vector<uint8_t> packet = BuildEchoRequest(id, seq, static_cast<uint64_t>(payload));
      const bool sent =
          sendto(icmp.sock, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
      if (!sent && !transientError(errno)) {
        result.error = Error{std::string("ICMP socket failed: ") + std::strerror(errno)};
        settle();
        return result;
      }
      // A send the system refused (no route, say) is a probe sent and lost.
      if (sent) {
        NoteSent(icmp.book, sentAt.size(), payload);
      } else {
        NoteFailedSend(icmp.book);
      }
      sentAt.push_back(payload);
      windowEnd.push_back(Clock::now() + plan.window);
      receivedAt.push_back(0);
      receivedByKernel.push_back(0);
      result.times.emplace_back();
      continue;
    }
    auto wake = now + std::chrono::milliseconds(250);
    if (!allSent) wake = std::min(wake, start + static_cast<long>(sentAt.size()) * plan.interval);
    if (open < sentAt.size()) wake = std::min(wake, windowEnd[open]);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wake - now, Clock::duration::zero())).count();
    timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd fd{icmp.sock, POLLIN, 0};
    int ready = ppoll(&fd, 1, &timeout, nullptr);
    if (ready < 0 && errno != EINTR) {
      result.error = Error{std::string("ICMP socket failed: ") + std::strerror(errno)};
      settle();
      return result;
    }
    if (ready <= 0) continue;
    icmp.drainSendStamps();  // first, so that a reply finds its request's stamp
    for (;;) {
      uint8_t buf[1500];
      Packet p = readPacket(icmp.sock, buf, sizeof buf);
      if (p.size < 0) {
        if (!transientError(errno)) {
          result.error = Error{std::string("ICMP socket failed: ") + std::strerror(errno)};
          settle();
          return result;
        }
        if (readAgain(errno)) continue;
        break;
      }
      if (p.from.sin_addr.s_addr != icmp.address.s_addr) continue;
      auto reply = ParseEchoReply({buf, static_cast<size_t>(p.size)}, icmp.raw);
      if (!reply || reply->identifier != id) continue;
      const auto k = static_cast<uint16_t>(reply->sequence - firstSeq);
      if (k >= sentAt.size() || result.times[k] || reply->payload != static_cast<uint64_t>(sentAt[k])) continue;
      const int64_t rtt = std::max<int64_t>(p.received - sendTime(k, p.received, p.kernelStamp).first, 0);
      if (rtt > std::chrono::nanoseconds(plan.window).count()) continue;  // past its window: lost
      result.times[k] = std::chrono::nanoseconds(rtt);
      receivedAt[k] = p.received;
      receivedByKernel[k] = p.kernelStamp;
      if (!p.kernelStamp) result.kernelStamps = false;
    }
  }
  settle();
  return result;
}

Pinger::Pinger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Pinger> Pinger::Start(IPv4Address address, std::chrono::milliseconds window,
                                      std::function<void(const PingEvent&)> report) {
  auto impl = std::make_unique<Impl>();
  std::memcpy(&impl->address, address.octets.data(), address.octets.size());
  impl->window = window;
  impl->report = std::move(report);
  impl->openSocket();
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0 && impl->sock >= 0) {
    close(impl->sock);  // without a way to stop it the pinger must not run
    impl->sock = -1;
  }
  Impl* raw_impl = impl.get();
  try {
    impl->thread = std::thread([raw_impl] { raw_impl->run(); });
  } catch (const std::system_error&) {
    // No thread to report from: the end is reported here, before Start returns.
    impl->report(PingEvent{PingEventKind::kEnded});
  }
  return std::unique_ptr<Pinger>(new Pinger(std::move(impl)));
}

void Pinger::Stop() {
  impl_->stopping.store(true);
  if (impl_->wake >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(impl_->wake, &one, sizeof one);
    (void)ignored;
  }
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

Pinger::~Pinger() { Stop(); }

}  // namespace pv
