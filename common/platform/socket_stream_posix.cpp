// POSIX client streams: socket(2) with SOCK_NONBLOCK, connect(2), recv(2).
#include "common/platform/socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pv {

// The descriptor is non-blocking from its creation, so connect normally returns before the
// handshake ends; the caller then waits for writing with WaitSocket and asks ConnectSucceeded.
ConnectStart StartConnect(int family, int type, int protocol, std::string_view address) {
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return {};
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(address.data()), static_cast<socklen_t>(address.size())) == 0)
    return {fd, ConnectState::kConnected};
  // Any other errno closes the descriptor and returns the default, kNoSocket with kFailed, so the
  // caller has nothing to close.
  if (errno == EINPROGRESS) return {fd, ConnectState::kPending};
  ::close(fd);
  return {};
}

bool ConnectSucceeded(std::intptr_t socket) {
  int soError = 0;
  socklen_t len = sizeof soError;
  // Reading SO_ERROR also clears it: ask once per connect, since a second call could report
  // success after a failure.
  return ::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
}

ReceiveOutcome ReceiveSome(std::intptr_t socket, char* into, std::size_t size) {
  ssize_t n = ::recv(static_cast<int>(socket), into, size, 0);
  if (n >= 0) return {static_cast<long>(n), false};
  return {-1, errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR};
}

void CloseSocket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

bool IsAddressLiteral(const std::string& host) {
  // Large enough for both families: inet_pton writes 4 bytes for IPv4 and 16 for IPv6.
  in6_addr scratch;
  return ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

}  // namespace pv
