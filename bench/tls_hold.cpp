// Opens a number of TLS connections to one server, completes the handshake on each and holds them
// idle until SIGINT or SIGTERM, so that a benchmark can look at the server's memory meanwhile.
//
//   tls_hold HOST PORT COUNT     prints "open N" (N handshakes completed) once all were tried
//
// Certificates are not verified: the agents present self-signed ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace pv::bench {
namespace {

struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
};

std::string sslError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

// Connects to addr and completes a TLS handshake within 5 seconds.
Result<Connection> openOne(SSL_CTX* ctx, const sockaddr_in& addr) {
  Connection c;
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return Error{std::string("socket: ") + strerror(errno)};
  timeval limit{5, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    Error e{std::string("connect: ") + strerror(errno)};
    close(c.fd);
    return e;
  }
  c.ssl = SSL_new(ctx);
  if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1 || SSL_connect(c.ssl) != 1) {
    Error e{"TLS handshake: " + sslError()};
    SSL_free(c.ssl);
    close(c.fd);
    return e;
  }
  return c;
}

int run(int argc, char** argv) {
  unsigned count = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  unsigned port = 0;
  if (argc != 4 || inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
      std::from_chars(argv[2], argv[2] + strlen(argv[2]), port).ec != std::errc() || port == 0 ||
      port > 65535 || std::from_chars(argv[3], argv[3] + strlen(argv[3]), count).ec != std::errc()) {
    std::fprintf(stderr, "usage: tls_hold IPV4 PORT COUNT\n");
    return 2;
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    std::fprintf(stderr, "SSL_CTX_new: %s\n", sslError().c_str());
    return 1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  std::vector<Connection> open;
  for (unsigned i = 0; i < count; ++i) {
    auto c = openOne(ctx, addr);
    if (!c.ok()) {
      std::fprintf(stderr, "connection %u: %s\n", i + 1, c.message().c_str());
      continue;
    }
    open.push_back(*c);
  }
  std::printf("open %zu\n", open.size());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  for (auto& c : open) {
    SSL_free(c.ssl);
    close(c.fd);
  }
  SSL_CTX_free(ctx);
  return 0;
}

}  // namespace
}  // namespace pv::bench

int main(int argc, char** argv) { return pv::bench::run(argc, argv); }
