// Waiting on one connected socket of the platform with a time limit, and waking such waits.
#pragma once

#include <chrono>
#include <cstdint>

namespace pv {

enum class SocketReady { kReady, kTimeout, kFailed };

// Waits until the socket whose native handle is `socket` can be read (or, with `forWrite`,
// written) without blocking, for at most `limit`. A closed peer, an error on the socket or a
// shutdown counts as ready, so that the next read or write reports it. kFailed: the wait itself
// failed (for example a handle that is not a socket).
SocketReady WaitSocket(std::intptr_t socket, bool forWrite, std::chrono::milliseconds limit);

// Shuts both directions of the socket: waits on it in other threads return, and its reads and
// writes fail from now on. The handle stays open for its owner to close. Thread-safe.
void ShutdownSocket(std::intptr_t socket);

}  // namespace pv
