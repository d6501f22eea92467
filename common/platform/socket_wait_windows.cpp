// Windows socket waits: WSAPoll on the one socket.
#include <winsock2.h>

#include <climits>

#include "common/platform/socket_wait.h"

namespace pv {

SocketReady WaitSocket(std::intptr_t socket, bool forWrite, std::chrono::milliseconds limit) {
  WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<short>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
  // WSAPoll takes a negative timeout as no limit, so -5 becomes 0 and returns at once; the call
  // below caps long limits at INT_MAX milliseconds.
  long long ms = limit.count() < 0 ? 0 : limit.count();
  int n = ::WSAPoll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  // WSAPoll sets POLLERR and POLLHUP unasked; both count as ready here.
  if (n > 0) return (p.revents & POLLNVAL) ? SocketReady::kFailed : SocketReady::kReady;
  if (n == 0) return SocketReady::kTimeout;
  return ::WSAGetLastError() == WSAEINTR ? SocketReady::kTimeout : SocketReady::kFailed;
}

void ShutdownSocket(std::intptr_t socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

}  // namespace pv
