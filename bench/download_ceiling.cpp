// The speed test's download on its own: a TLS peer on 127.0.0.1 encrypts the whole answer into
// memory before it sends a byte, then sends it at the pace of the kernel's copy, so the rate that
// DownloadDiscarding reaches is its own, not the sending side's cipher. Prints per run the rate
// over the body and the CPU per byte of the calling thread (where the download decrypts), of the
// download's other threads, and of the peer's sending.
//   download_ceiling [MiB=1024] [runs=3]
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/client/stream_download.h"
#include "common/secrets/certs.h"

namespace {

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One connection: handshake, read the request, encrypt the answer (a body of `bodyBytes`) into
// memory through a memory BIO, then send it all. Records its CPU seconds, in total and sending.
struct Peer {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  int port = 0;
  std::size_t bodyBytes = 0;
  std::atomic<double> totalCpu{0}, sendCpu{0};
  std::string error;

  void serve() {
    double cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string request;
    char buf[4096];
    if (SSL_accept(ssl) == 1) {
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (request.find("\r\n\r\n") == std::string::npos) {
      error = "no request";
    } else {
      BIO* memory = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, memory);  // records go to memory from here on
      std::vector<char> wire;
      wire.reserve(bodyBytes + bodyBytes / 256 + (1 << 20));
      auto drain = [&] {
        char* data = nullptr;
        long n = BIO_get_mem_data(memory, &data);
        wire.insert(wire.end(), data, data + n);
        (void)BIO_reset(memory);
      };
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
      SSL_write(ssl, head.data(), static_cast<int>(head.size()));
      const std::string piece(16384, 'x');
      for (std::size_t left = bodyBytes; left > 0;) {
        int n = static_cast<int>(std::min(left, piece.size()));
        if (SSL_write(ssl, piece.data(), n) != n) {
          error = "encrypting failed";
          break;
        }
        left -= static_cast<std::size_t>(n);
        drain();
      }
      drain();
      double send0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      for (std::size_t off = 0; off < wire.size();) {
        ssize_t n = ::send(fd, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          error = "send failed";
          break;
        }
        off += static_cast<std::size_t>(n);
      }
      sendCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - send0;
    }
    SSL_free(ssl);
    ::close(fd);
    totalCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0) mib = 1024;
  if (runs < 1) runs = 3;

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pv_download_ceiling_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  pv::Status made = pv::certs::Generate(cert, key, "127.0.0.1");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  bool loaded = made.ok() && ctx && SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
  std::filesystem::remove_all(dir);
  if (!loaded) {
    std::fprintf(stderr, "certificate: %s\n", made.ok() ? "could not be loaded" : made.message().c_str());
    return 1;
  }

  std::printf("body %zu MiB per run, encrypted before sending\n", mib);
  for (int run = 1; run <= runs; ++run) {
    Peer peer;
    peer.ctx = ctx;
    peer.bodyBytes = mib << 20;
    peer.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(peer.listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(peer.listener, 1) != 0 ||
        ::getsockname(peer.listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("listen");
      return 1;
    }
    peer.port = ntohs(a.sin_port);
    std::thread server([&] { peer.serve(); });

    double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), self0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    pv::client::Answer answer = pv::client::DownloadDiscarding(
        "https://127.0.0.1:" + std::to_string(peer.port) + "/", {}, std::chrono::minutes(5));
    double self = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self0;
    server.join();
    double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    ::close(peer.listener);
    if (!answer.ok() || !peer.error.empty()) {
      std::fprintf(stderr, "run %d: %s%s\n", run, answer.error.c_str(), peer.error.c_str());
      return 1;
    }
    double seconds = std::chrono::duration<double>(answer.lastByteAfter - answer.firstByteAfter).count();
    double bytes = static_cast<double>(answer.bytes);
    double others = process - self - peer.totalCpu;  // the download's threads besides the caller
    std::printf("run %d (%s): %.0f MB/s over the body; CPU ns/B: calling thread %.3f, download's other threads %.3f, "
                "fetcher in all %.3f, peer sending %.3f\n",
                run, answer.tls.c_str(), seconds > 0 ? bytes / seconds / 1e6 : 0.0, self * 1e9 / bytes,
                others * 1e9 / bytes, (self + others) * 1e9 / bytes, peer.sendCpu * 1e9 / bytes);
  }
  SSL_CTX_free(ctx);
  return 0;
}
