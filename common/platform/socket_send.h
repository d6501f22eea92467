// Sending on a connected socket of the platform without raising a signal when the peer is gone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pv {

struct SendOutcome {
  long sent = -1;      // bytes sent, or -1 on failure
  bool retry = false;  // on failure: the socket was not ready (would block, interrupted)
};

// Sends up to `size` bytes of `data` on the socket whose native handle is `socket`.
SendOutcome SendSome(std::intptr_t socket, const char* data, std::size_t size);

}  // namespace pv
