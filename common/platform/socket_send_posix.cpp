// Sending on a connected socket on POSIX systems, without a signal when the peer is gone.
#include "common/platform/socket_send.h"

#include <sys/socket.h>

#include <cerrno>

namespace pv {

SendOutcome SendSome(std::intptr_t socket, const char* data, std::size_t size) {
  ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
  if (n >= 0) return {static_cast<long>(n), false};
  return {-1, errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR};
}

}  // namespace pv
