// Sending on a connected socket on Windows.
#include <winsock2.h>

#include <climits>

#include "common/platform/socket_send.h"

namespace pv {

// Windows raises no signal for a closed peer, so a plain send is enough.
SendOutcome SendSome(std::intptr_t socket, const char* data, std::size_t size) {
  int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  int n = ::send(static_cast<SOCKET>(socket), data, chunk, 0);
  if (n != SOCKET_ERROR) return {static_cast<long>(n), false};
  int err = WSAGetLastError();
  return {-1, err == WSAEWOULDBLOCK || err == WSAEINTR};
}

}  // namespace pv
