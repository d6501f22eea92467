// A client's TCP stream on the platform's sockets: a non-blocking connect, receiving, closing.
// Sending is SendSome (socket_send.h), waiting WaitSocket (socket_wait.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pv {

inline constexpr std::intptr_t kNoSocket = -1;

enum class ConnectState { kConnected, kPending, kFailed };

struct ConnectStart {
  std::intptr_t socket = kNoSocket;  // open unless kFailed; the caller closes it
  ConnectState state = ConnectState::kFailed;
};

// Opens a non-blocking TCP socket of `family`, `type` and `protocol` (as the resolver gave them),
// with Nagle's delay off, and starts connecting it to the socket address whose bytes are
// `address`. kPending: wait for writing, then ask ConnectSucceeded.
ConnectStart StartConnect(int family, int type, int protocol, std::string_view address);

// Whether the connect started on `socket` ended in a connection (no pending socket error).
bool ConnectSucceeded(std::intptr_t socket);

struct ReceiveOutcome {
  long received = -1;  // bytes received, 0 at the peer's orderly end, -1 on failure
  bool retry = false;  // on failure: nothing there yet (would block, interrupted)
};

// Receives up to `size` bytes into `into` without waiting.
ReceiveOutcome ReceiveSome(std::intptr_t socket, char* into, std::size_t size);

void CloseSocket(std::intptr_t socket);

// Whether `host` is an IPv4 or IPv6 address literal (without brackets) rather than a name.
bool IsAddressLiteral(const std::string& host);

}  // namespace pv
