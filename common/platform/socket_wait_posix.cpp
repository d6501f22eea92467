// POSIX socket waits: poll(2) on the one descriptor.
#include "common/platform/socket_wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace pv {

SocketReady WaitSocket(std::intptr_t socket, bool forWrite, std::chrono::milliseconds limit) {
  pollfd p{static_cast<int>(socket), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  // A negative timeout would make poll wait without end, so an expired limit becomes 0, a single
  // look.
  long long ms = limit.count() < 0 ? 0 : limit.count();
  int n = ::poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  if (n > 0) return (p.revents & POLLNVAL) ? SocketReady::kFailed : SocketReady::kReady;
  if (n == 0) return SocketReady::kTimeout;
  // A signal ends the wait as kTimeout, possibly before the limit has passed.
  return errno == EINTR ? SocketReady::kTimeout : SocketReady::kFailed;
}

// Unlike close, this keeps the descriptor number from being reused under a thread still polling
// it.
void ShutdownSocket(std::intptr_t socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

}  // namespace pv
