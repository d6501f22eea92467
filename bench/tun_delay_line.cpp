// A user-space delay line: every packet the kernel routes into one of our TUN devices is written
// back into the same device after a fixed delay, giving a benchmark link its latency (this
// kernel has no netem). Policy routing around the devices decides which traffic passes them.
//
//   tun_delay_line --delay-ms 10 [--queue-packets 20000] DEV [DEV...]
//
// Each DEV is created (IFF_TUN, no packet information) and lives until the process ends; the
// caller sets it up and routes through it. SIGINT or SIGTERM ends the process and prints the
// counters of each device on standard error.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/process_log.h"
#include "common/base/result.h"

namespace pv::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::chrono::microseconds delay{0};
  size_t queue_packets = 20000;  // ~30 MB of full-size packets; beyond that packets are dropped
  std::vector<std::string> devices;
};

struct Packet {
  Clock::time_point due;
  std::vector<unsigned char> bytes;
};

// One TUN device with its queue; the reader appends, the writer releases packets when due.
struct Line {
  std::string name;
  int fd = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Packet> queue;  // ordered by due time, since the delay is the same for all
  std::atomic<uint64_t> forwarded{0}, dropped{0}, write_errors{0};
};

std::atomic<bool> stopping{false};

const char kUsage[] = "usage: tun_delay_line --delay-ms N [--queue-packets N] DEV [DEV...]";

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
    if ((a == "--delay-ms" || a == "--queue-packets") && i + 1 < argc) {
      auto n = parseCount(argv[++i], a);
      if (!n.ok()) return n.error();
      if (a == "--delay-ms") {
        o.delay = std::chrono::milliseconds(*n);
        have_delay = true;
      } else {
        o.queue_packets = *n;
      }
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

// Creates the TUN device `name` and returns its descriptor.
Result<int> openTun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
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

// Reads packets as they come and queues each with its due time. Polls so that it notices a stop.
void readLoop(Line& line, const Options& o) {
  std::vector<unsigned char> buf(65536);
  pollfd p{line.fd, POLLIN, 0};
  while (!stopping) {
    int r = poll(&p, 1, 200);
    if (r <= 0) continue;
    ssize_t n = read(line.fd, buf.data(), buf.size());
    if (n <= 0) continue;
    Packet pkt{Clock::now() + o.delay, {buf.begin(), buf.begin() + n}};
    std::lock_guard lock(line.mu);
    if (line.queue.size() >= o.queue_packets) {
      ++line.dropped;
      continue;
    }
    line.queue.push_back(std::move(pkt));
    if (line.queue.size() == 1) line.cv.notify_one();
  }
}

// Writes each queued packet back into the device once its time has come.
void writeLoop(Line& line) {
  std::unique_lock lock(line.mu);
  while (!stopping) {
    if (line.queue.empty()) {
      line.cv.wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    Clock::time_point due = line.queue.front().due;
    if (Clock::now() < due) {
      // Only the reader adds, and only at the back, so the front cannot become due earlier.
      lock.unlock();
      std::this_thread::sleep_until(due);
      lock.lock();
      continue;
    }
    Packet pkt = std::move(line.queue.front());
    line.queue.pop_front();
    lock.unlock();
    if (write(line.fd, pkt.bytes.data(), pkt.bytes.size()) < 0)
      ++line.write_errors;
    else
      ++line.forwarded;
    lock.lock();
  }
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
  // Default timer slack (50 µs) would add itself to every packet's delay.
  prctl(PR_SET_TIMERSLACK, 1000UL);

  std::vector<std::unique_ptr<Line>> lines;
  for (const auto& name : opts->devices) {
    auto fd = openTun(name);
    if (!fd.ok()) {
      Log(fd.message());
      for (auto& l : lines) close(l->fd);
      return 1;
    }
    auto line = std::make_unique<Line>();
    line->name = name;
    line->fd = *fd;
    lines.push_back(std::move(line));
  }
  std::vector<std::thread> threads;
  for (auto& l : lines) {
    threads.emplace_back(readLoop, std::ref(*l), std::cref(*opts));
    threads.emplace_back(writeLoop, std::ref(*l));
  }
  std::printf("ready: %zu device(s), delay %lld us\n", lines.size(),
              static_cast<long long>(opts->delay.count()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  stopping = true;
  for (auto& l : lines) l->cv.notify_all();
  for (auto& t : threads) t.join();
  for (auto& l : lines) {
    std::fprintf(stderr, "%s: forwarded %llu, dropped %llu, write errors %llu\n", l->name.c_str(),
                 static_cast<unsigned long long>(l->forwarded.load()),
                 static_cast<unsigned long long>(l->dropped.load()),
                 static_cast<unsigned long long>(l->write_errors.load()));
    close(l->fd);
  }
  return 0;
}

}  // namespace
}  // namespace pv::bench

int main(int argc, char** argv) { return pv::bench::run(argc, argv); }
