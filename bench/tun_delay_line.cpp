// A user-space delay line: every packet the kernel routes into one of our TUN devices is written
// back into the same device after a fixed delay, giving a benchmark link its latency (this
// kernel has no netem). Policy routing around the devices decides which traffic passes them.
//
//   tun_delay_line --delay-ms 10 [--queue-packets 20000] [--spin-us 300] [--pin] DEV [DEV...]
//
// Each DEV is created (IFF_TUN, no packet information) and lives until the process ends; the
// caller sets it up and routes through it. SIGINT or SIGTERM ends the process and prints, for
// each device, its counters and how late its packets were written back (see Lateness).
//
// Precision: each device has one thread of its own that reads and writes it, so the directions
// never wait for each other and no packet waits for a hand-over between threads. The thread
// sleeps on an absolute deadline (timerfd, timer slack 1 ns) until `--spin-us` before the next
// packet is due and spins from there; it runs under SCHED_FIFO when the system allows it, with
// the memory locked and every buffer allocated at start. `--pin` puts each thread on a CPU of
// its own (the highest ones); on a loaded machine that made writes later, not earlier, since the
// pinned CPU's interrupts and network work then delay the thread while other CPUs are free.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/process_log.h"
#include "common/base/result.h"

namespace pv::bench {
namespace {

constexpr size_t kMaxPacket = 65536;   // the largest read a TUN device can hand us
constexpr size_t kBytesPerSlot = 1536;  // ring space per queued packet: a full Ethernet MTU

struct Options {
  int64_t delay_ns = 0;
  int64_t spin_ns = 300'000;  // a timer wake-up in this VM comes 30-150 µs late
  size_t queue_packets = 20000;  // ~30 MB of full-size packets; beyond that packets are dropped
  bool pin = false;
  std::vector<std::string> devices;
};

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A distribution of delays in whole microseconds: exact below 100 ms, counted as 100 ms above.
struct Histogram {
  static constexpr size_t kBuckets = 100'000;
  std::vector<uint64_t> counts = std::vector<uint64_t>(kBuckets + 1);
  uint64_t n = 0;
  double sum_us = 0, sum_sq_us = 0;
  int64_t max_ns = 0;

  void add(int64_t ns) {
    ns = std::max<int64_t>(ns, 0);
    const double us = static_cast<double>(ns) / 1000;
    ++counts[std::min<size_t>(static_cast<size_t>(ns / 1000), kBuckets)];
    ++n;
    sum_us += us;
    sum_sq_us += us * us;
    max_ns = std::max(max_ns, ns);
  }
  // The smallest whole microsecond at or below which the fraction q of the delays lie.
  size_t quantileUs(double q) const {
    const auto want = static_cast<uint64_t>(q * static_cast<double>(n) + 0.999999);
    uint64_t seen = 0;
    for (size_t i = 0; i <= kBuckets; ++i) {
      seen += counts[i];
      if (seen >= std::max<uint64_t>(want, 1)) return i;
    }
    return kBuckets;
  }
  uint64_t over(size_t us) const {
    uint64_t k = 0;
    for (size_t i = us + 1; i <= kBuckets; ++i) k += counts[i];
    return k;
  }
  std::string summary() const {
    if (n == 0) return "none";
    const double mean = sum_us / static_cast<double>(n);
    const double sd = std::sqrt(std::max(0.0, sum_sq_us / static_cast<double>(n) - mean * mean));
    return Sprintf("n %llu, mean %.1f, sd %.1f, p50 %zu, p99 %zu, p99.9 %zu, max %.1f us; over 100 us %llu",
                   static_cast<unsigned long long>(n), mean, sd, quantileUs(0.5), quantileUs(0.99),
                   quantileUs(0.999), static_cast<double>(max_ns) / 1000,
                   static_cast<unsigned long long>(over(100)));
  }
};

// One queued packet: where its bytes lie in the byte ring and when it is due.
struct Entry {
  int64_t due = 0;
  size_t offset = 0;
  size_t size = 0;
};

// One TUN device with its queue, all of it owned by the device's thread until the end.
struct Line {
  std::string name;
  int fd = -1;
  int timer = -1;
  int cpu = -1;              // the CPU its thread is pinned to; -1: not pinned
  std::string scheduling;    // what the thread got: "SCHED_FIFO 50" or why not
  std::vector<unsigned char> bytes;  // byte ring of the queued packets, in arrival order
  std::vector<Entry> entries;        // ring of the queued packets, in arrival (= due) order
  size_t head = 0, count = 0;        // first queued entry, number queued
  size_t bytes_head = 0, bytes_used = 0;
  std::vector<unsigned char> scratch = std::vector<unsigned char>(kMaxPacket);
  uint64_t forwarded = 0, dropped = 0, write_errors = 0;
  Histogram lateness;     // write time − due time of each packet written back
  // Read time − the sender's time stamp of ICMP echo requests [0] and replies [1] (these less
  // one delay), by the stamp's form: where a pinger's own time goes before the link.
  Histogram stamp_lag[2][2];
};

std::atomic<bool> stopping{false};

const char kUsage[] =
    "usage: tun_delay_line --delay-ms N [--queue-packets N] [--spin-us N] [--pin] DEV [DEV...]";

Result<uint64_t> parseCount(std::string_view text, std::string_view what) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return Error{Sprintf("%.*s is not a whole number: %.*s", int(what.size()), what.data(),
                         int(text.size()), text.data())};
  return v;
}

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  bool have_delay = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--delay-ms" || a == "--queue-packets" || a == "--spin-us") && i + 1 < argc) {
      auto n = parseCount(argv[++i], a);
      if (!n.ok()) return n.error();
      if (*n > (a == "--queue-packets" ? 1'000'000 : 3'600'000))
        return Error{Sprintf("%s is too large: %s", argv[i - 1], argv[i])};
      if (a == "--delay-ms") {
        o.delay_ns = static_cast<int64_t>(*n) * 1'000'000;
        have_delay = true;
      } else if (a == "--spin-us") {
        o.spin_ns = static_cast<int64_t>(*n) * 1000;
      } else {
        o.queue_packets = *n;
      }
    } else if (a == "--pin") {
      o.pin = true;
    } else if (a.starts_with("-")) {
      return Error{Sprintf("unknown or incomplete option %s\n%s", argv[i], kUsage)};
    } else if (a.size() >= IFNAMSIZ) {
      return Error{Sprintf("device name too long: %s", argv[i])};
    } else {
      o.devices.emplace_back(a);
    }
  }
  if (!have_delay || o.devices.empty() || o.queue_packets == 0) return Error{kUsage};
  return o;
}

// Creates the TUN device `name` and returns its descriptor (non-blocking: the thread polls).
Result<int> openTun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error{Sprintf("open /dev/net/tun: %s", strerror(errno))};
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    close(fd);
    return Error{Sprintf("create TUN device %s: %s", name.c_str(), strerror(e))};
  }
  return fd;
}

// The sender's time stamp carried by an ICMP echo request or reply (IPv4), in ns of the
// real-time clock, and its form: the 8-byte big-endian nanosecond count of our agent, or the seconds and
// microseconds iputils ping puts first in its data.
enum StampForm { kAgentStamp = 0, kTimevalStamp = 1 };
struct EchoStamp {
  bool request = false;
  StampForm form = kAgentStamp;
  int64_t ns = 0;  // 0: not an echo packet with a time stamp
};

EchoStamp echoStamp(const unsigned char* p, size_t n) {
  EchoStamp e;
  if (n < 20 || (p[0] >> 4) != 4 || p[9] != 1) return e;
  const size_t ihl = size_t{p[0] & 0x0fu} * 4;
  if (ihl < 20 || n < ihl + 8 || (p[ihl] != 8 && p[ihl] != 0) || p[ihl + 1] != 0) return e;
  e.request = p[ihl] == 8;
  const unsigned char* data = p + ihl + 8;
  const size_t len = n - ihl - 8;
  if (len == 8) {
    uint64_t ns = 0;
    for (size_t i = 0; i < 8; ++i) ns = ns << 8 | data[i];  // big-endian
    e.ns = static_cast<int64_t>(ns);
  } else if (len >= 16) {
    int64_t sec = 0, usec = 0;
    std::memcpy(&sec, data, 8);
    std::memcpy(&usec, data + 8, 8);
    if (usec >= 0 && usec < 1'000'000 && sec > 0 && sec < int64_t{1} << 33) {
      e.form = kTimevalStamp;
      e.ns = sec * 1'000'000'000 + usec * 1000;
    }
  }
  return e;
}

// Queues one packet read at `now`; false when the queue is full (the packet is dropped).
bool enqueue(Line& l, const Options& o, const unsigned char* p, size_t n, int64_t now) {
  if (l.count == l.entries.size() || l.bytes_used + n > l.bytes.size()) return false;
  const size_t tail = (l.bytes_head + l.bytes_used) % l.bytes.size();
  const size_t first = std::min(n, l.bytes.size() - tail);
  std::memcpy(l.bytes.data() + tail, p, first);
  std::memcpy(l.bytes.data(), p + first, n - first);
  l.entries[(l.head + l.count) % l.entries.size()] = Entry{now + o.delay_ns, tail, n};
  ++l.count;
  l.bytes_used += n;
  return true;
}

// Writes the first queued packet back into the device and removes it from the queue.
void release(Line& l, int64_t now) {
  const Entry& e = l.entries[l.head];
  const size_t first = std::min(e.size, l.bytes.size() - e.offset);
  iovec iov[2] = {{l.bytes.data() + e.offset, first}, {l.bytes.data(), e.size - first}};
  if (writev(l.fd, iov, e.size > first ? 2 : 1) < 0) {
    ++l.write_errors;
  } else {
    ++l.forwarded;
  }
  l.lateness.add(now - e.due);
  l.bytes_head = (l.bytes_head + e.size) % l.bytes.size();
  l.bytes_used -= e.size;
  l.head = (l.head + 1) % l.entries.size();
  --l.count;
}

// Pins the calling thread to `cpu` (when >= 0) and asks for SCHED_FIFO; notes what it got.
void setUpThread(Line& l) {
  prctl(PR_SET_TIMERSLACK, 1UL);  // the default 50 µs would add itself to every wait
  if (l.cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(l.cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) l.cpu = -1;
  }
  sched_param param{};
  param.sched_priority = 50;
  const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  l.scheduling = err == 0 ? "SCHED_FIFO 50" : Sprintf("SCHED_OTHER (SCHED_FIFO: %s)", strerror(err));
  l.scheduling += l.cpu >= 0 ? Sprintf(" on CPU %d", l.cpu) : std::string(" on any CPU");
}

// Reads packets as they come and writes each back once due, until the process stops.
void runLine(Line& l, const Options& o) {
  setUpThread(l);
  pollfd fds[2] = {{l.fd, POLLIN, 0}, {l.timer, POLLIN, 0}};
  int64_t armed = -1;  // the timer's current deadline
  while (!stopping.load(std::memory_order_relaxed)) {
    bool busy = false;
    int64_t now = monotonicNs();
    while (l.count > 0 && l.entries[l.head].due <= now) {
      release(l, now);
      now = monotonicNs();
      busy = true;
    }
    // What the device holds now, each stamped as it is read; a burst is taken a few packets at a
    // time so that the packets due meanwhile are not held back behind it.
    for (int reads = 0; reads < 8; ++reads) {
      const ssize_t n = read(l.fd, l.scratch.data(), l.scratch.size());
      if (n <= 0) break;
      const int64_t read_at = monotonicNs();
      const int64_t read_at_real = realtimeNs();
      const auto size = static_cast<size_t>(n);
      if (!enqueue(l, o, l.scratch.data(), size, read_at)) ++l.dropped;
      if (const EchoStamp e = echoStamp(l.scratch.data(), size); e.ns != 0) {
        // A reply has been through the other direction's delay once already.
        const int64_t lag = read_at_real - e.ns - (e.request ? 0 : o.delay_ns);
        if (lag >= 0 && lag < 1'000'000'000) l.stamp_lag[e.request ? 0 : 1][e.form].add(lag);
      }
      busy = true;
    }
    if (busy) continue;
    // Nothing to do now: sleep until a packet arrives or the spin before the next one is due.
    int timeout_ms = 200;  // so that a stop is noticed
    if (l.count > 0) {
      const int64_t wake = l.entries[l.head].due - o.spin_ns;
      if (wake <= now) continue;  // spin: the next packet is due within the spin
      if (wake != armed) {
        itimerspec at{};
        at.it_value = timespec{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
        timerfd_settime(l.timer, TFD_TIMER_ABSTIME, &at, nullptr);
        armed = wake;
      }
      timeout_ms = -1;
    }
    if (poll(fds, 2, timeout_ms) > 0 && (fds[1].revents & POLLIN)) {
      uint64_t expirations = 0;
      ssize_t ignored = read(l.timer, &expirations, sizeof expirations);
      (void)ignored;
      armed = -1;
    }
    // Woken by a packet instead, the timer stays armed for the same deadline.
  }
}

// The CPUs this process may use, highest first: each line's thread takes one of its own.
std::vector<int> cpusHighestFirst() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

int run(int argc, char** argv) {
  auto opts = parseOptions(argc, argv);
  if (!opts.ok()) {
    std::fprintf(stderr, "%s\n", opts.message().c_str());
    return 2;
  }
  // Block the stop signals in every thread; the main thread takes them with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::vector<int> cpus = cpusHighestFirst();
  std::vector<std::unique_ptr<Line>> lines;
  auto closeAll = [&lines] {
    for (auto& l : lines) {
      if (l->fd >= 0) close(l->fd);
      if (l->timer >= 0) close(l->timer);
    }
  };
  for (const auto& name : opts->devices) {
    auto fd = openTun(name);
    if (!fd.ok()) {
      Log(fd.message());
      closeAll();
      return 1;
    }
    auto line = std::make_unique<Line>();
    line->name = name;
    line->fd = *fd;
    line->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (line->timer < 0) {
      Logf("timerfd_create: %s", strerror(errno));
      lines.push_back(std::move(line));
      closeAll();
      return 1;
    }
    // Only pinned when asked and every line gets a CPU of its own with one left for the rest.
    if (opts->pin && cpus.size() > opts->devices.size()) line->cpu = cpus[lines.size()];
    // Touched now, so that no packet meets a page fault.
    line->entries.assign(opts->queue_packets, Entry{});
    line->bytes.assign(opts->queue_packets * kBytesPerSlot + kMaxPacket, 0);
    lines.push_back(std::move(line));
  }
  const bool locked = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;

  std::vector<std::thread> threads;
  for (auto& l : lines) threads.emplace_back(runLine, std::ref(*l), std::cref(*opts));
  std::printf("ready: %zu device(s), delay %lld us, spin %lld us, memory %s\n", lines.size(),
              static_cast<long long>(opts->delay_ns / 1000), static_cast<long long>(opts->spin_ns / 1000),
              locked ? "locked" : "not locked");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  stopping = true;
  for (auto& t : threads) t.join();
  for (auto& l : lines) {
    std::fprintf(stderr, "%s: forwarded %llu, dropped %llu, write errors %llu; %s\n", l->name.c_str(),
                 static_cast<unsigned long long>(l->forwarded),
                 static_cast<unsigned long long>(l->dropped),
                 static_cast<unsigned long long>(l->write_errors), l->scheduling.c_str());
    std::fprintf(stderr, "%s: lateness of the writes (write time - due): %s\n", l->name.c_str(),
                 l->lateness.summary().c_str());
    static const char* const kKinds[2] = {"echo requests", "echo replies (less one delay)"};
    static const char* const kForms[2] = {"ns stamps (pathvane)", "timeval stamps (iputils)"};
    for (int kind = 0; kind < 2; ++kind)
      for (int form = 0; form < 2; ++form)
        if (l->stamp_lag[kind][form].n > 0)
          std::fprintf(stderr, "%s: %s, %s, sender's time to our read: %s\n", l->name.c_str(),
                       kKinds[kind], kForms[form], l->stamp_lag[kind][form].summary().c_str());
  }
  closeAll();
  return 0;
}

}  // namespace
}  // namespace pv::bench

int main(int argc, char** argv) { return pv::bench::run(argc, argv); }
