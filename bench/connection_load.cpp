// Holds many idle and trickling TLS connections to one server while timing fresh "/info" requests,
// and samples the server's threads, descriptors and memory during and after the load.
//
//   connection_load PORT SERVER_PID IDLE TRICKLING SECONDS [HOGS]
//
// Idle connections complete the handshake and one "/info" request, then stay open (kept alive);
// at the end it says how many the server still held. Trickling connections send a request one
// byte a second; when the server cuts one off (its read deadline), it connects again. Header
// hogs send a request header of 1 MiB as fast as the server takes it and never end it; when the
// server cuts or refuses one, it connects again. Every half second a new connection asks for "/info"; its time
// from connect to the whole answer is one probe. After SECONDS all connections close and the
// server is sampled again. Certificates are not verified. Loopback only.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
};

sockaddr_in gAddr{};
SSL_CTX* gCtx = nullptr;

void closeConn(Conn& c) {
  if (c.ssl) SSL_free(c.ssl);
  if (c.fd >= 0) close(c.fd);
  c = {};
}

bool openConn(Conn& c) {
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return false;
  timeval limit{10, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&gAddr), sizeof gAddr) < 0) {
    closeConn(c);
    return false;
  }
  c.ssl = SSL_new(gCtx);
  if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1 || SSL_connect(c.ssl) != 1) {
    ERR_clear_error();
    closeConn(c);
    return false;
  }
  return true;
}

// Sends GET /info and reads until the JSON answer's line end.
bool askInfo(Conn& c) {
  static const std::string req = "GET /info HTTP/1.1\r\nHost: x\r\n\r\n";
  if (SSL_write(c.ssl, req.data(), static_cast<int>(req.size())) <= 0) return false;
  std::string got;
  char buf[4096];
  while (got.find("}\n") == std::string::npos) {
    int n = SSL_read(c.ssl, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200");
}

struct Sample {
  long threads = 0, rssKb = 0, fds = 0;
};

Sample sample(int pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) s.threads = std::atol(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) s.rssKb = std::atol(line.c_str() + 6);
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) s.fds += e->d_name[0] != '.';
    closedir(d);
  }
  return s;
}

// True while the server has not closed the connection (nothing to read, no end of stream).
bool stillOpen(const Conn& c) {
  if (c.fd < 0) return false;
  char byte;
  ssize_t n = recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void print(const char* when, const Sample& s) {
  std::printf("%-28s threads %6ld  descriptors %6ld  VmRSS %8.1f MB\n", when, s.threads, s.fds, s.rssKb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: connection_load PORT SERVER_PID IDLE TRICKLING SECONDS [HOGS]\n");
    return 2;
  }
  int hogCount = argc == 7 ? std::atoi(argv[6]) : 0;
  signal(SIGPIPE, SIG_IGN);
  int port = std::atoi(argv[1]), pid = std::atoi(argv[2]), idleCount = std::atoi(argv[3]);
  int trickleCount = std::atoi(argv[4]), seconds = std::atoi(argv[5]);
  gAddr.sin_family = AF_INET;
  gAddr.sin_port = htons(static_cast<uint16_t>(port));
  gAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  gCtx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(gCtx, SSL_VERIFY_NONE, nullptr);

  print("before", sample(pid));

  // Idle connections, opened by several threads at once.
  std::vector<Conn> idle(static_cast<size_t>(idleCount));
  std::atomic<int> next{0}, idleOpen{0};
  std::vector<std::thread> openers;
  auto t0 = Clock::now();
  for (int t = 0; t < 16; ++t) {
    openers.emplace_back([&] {
      for (int i; (i = next++) < idleCount;) {
        Conn& c = idle[static_cast<size_t>(i)];
        if (openConn(c) && askInfo(c)) {
          ++idleOpen;
        } else {
          closeConn(c);
        }
      }
    });
  }
  for (auto& t : openers) t.join();
  std::printf("idle connections open: %d of %d in %.1f s\n", idleOpen.load(), idleCount,
              std::chrono::duration<double>(Clock::now() - t0).count());

  // Trickling connections: one byte a second each, on four threads.
  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  std::vector<std::thread> tricklers;
  const std::string request = "GET /info HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
  for (int t = 0; t < 4; ++t) {
    tricklers.emplace_back([&, t] {
      int mine = trickleCount / 4 + (t < trickleCount % 4 ? 1 : 0);
      std::vector<Conn> conns(static_cast<size_t>(mine));
      std::vector<size_t> sent(conns.size(), 0);
      for (auto& c : conns) openConn(c);
      while (!stop) {
        auto round = Clock::now();
        for (size_t i = 0; i < conns.size() && !stop; ++i) {
          Conn& c = conns[i];
          if (c.ssl == nullptr || SSL_write(c.ssl, &request[sent[i] % request.size()], 1) != 1) {
            ERR_clear_error();
            closeConn(c);
            ++reconnects;
            openConn(c);
            sent[i] = 0;
            continue;
          }
          ++sent[i];
        }
        std::this_thread::sleep_until(round + std::chrono::seconds(1));
      }
      for (auto& c : conns) closeConn(c);
    });
  }

  // Header hogs on eight threads: each round sends 16 KiB more of every hog's header, until each
  // has sent 1 MiB; a hog the server closed connects again.
  std::atomic<long> hogRestarts{0};
  std::vector<std::thread> hogs;
  const std::string hogStart = "GET /info HTTP/1.1\r\nHost: x\r\nX-Hog: ";
  const std::string hogPiece(16 << 10, 'h');
  constexpr size_t kHogBytes = 1 << 20;
  for (int t = 0; t < 8 && hogCount > 0; ++t) {
    hogs.emplace_back([&, t] {
      int mine = hogCount / 8 + (t < hogCount % 8 ? 1 : 0);
      std::vector<Conn> conns(static_cast<size_t>(mine));
      std::vector<size_t> sent(conns.size(), 0);
      while (!stop) {
        auto round = Clock::now();
        for (size_t i = 0; i < conns.size() && !stop; ++i) {
          Conn& c = conns[i];
          if (c.ssl == nullptr) {
            if (!openConn(c)) continue;
            sent[i] = 0;
            if (SSL_write(c.ssl, hogStart.data(), static_cast<int>(hogStart.size())) <= 0) {
              ERR_clear_error();
              closeConn(c);
              continue;
            }
          }
          if (sent[i] >= kHogBytes) {
            if (!stillOpen(c)) closeConn(c), ++hogRestarts;
            continue;
          }
          if (SSL_write(c.ssl, hogPiece.data(), static_cast<int>(hogPiece.size())) <= 0) {
            ERR_clear_error();
            closeConn(c);
            ++hogRestarts;
            continue;
          }
          sent[i] += hogPiece.size();
        }
        std::this_thread::sleep_until(round + std::chrono::milliseconds(100));
      }
      for (auto& c : conns) closeConn(c);
    });
  }

  // Probes and samples while the load holds.
  std::vector<double> probes;
  int failed = 0;
  Sample peak;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    auto p0 = Clock::now();
    Conn c;
    bool ok = openConn(c) && askInfo(c);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
    closeConn(c);
    if (ok) probes.push_back(ms);
    else ++failed;
    Sample s = sample(pid);
    peak.threads = std::max(peak.threads, s.threads);
    peak.fds = std::max(peak.fds, s.fds);
    peak.rssKb = std::max(peak.rssKb, s.rssKb);
    std::this_thread::sleep_until(p0 + std::chrono::milliseconds(500));
  }
  print("during (peak)", peak);
  std::sort(probes.begin(), probes.end());
  if (!probes.empty()) {
    std::printf("/info probes: %zu answered, %d failed; median %.1f ms, p90 %.1f ms, max %.1f ms, over 1 s: %ld\n",
                probes.size(), failed, probes[probes.size() / 2], probes[probes.size() * 9 / 10], probes.back(),
                static_cast<long>(std::count_if(probes.begin(), probes.end(), [](double v) { return v > 1000; })));
  } else {
    std::printf("/info probes: none answered, %d failed\n", failed);
  }
  std::printf("trickling reconnects: %ld\n", reconnects.load());
  if (hogCount > 0) std::printf("header hogs cut or refused and started again: %ld\n", hogRestarts.load());
  if (idleCount > 0) {
    long held = std::count_if(idle.begin(), idle.end(), stillOpen);
    std::printf("idle connections the server still held at the end: %ld of %d\n", held, idleCount);
  }

  stop = true;
  for (auto& t : tricklers) t.join();
  for (auto& t : hogs) t.join();
  for (auto& c : idle) closeConn(c);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  print("after all closed (3 s)", sample(pid));
  SSL_CTX_free(gCtx);
  return 0;
}
