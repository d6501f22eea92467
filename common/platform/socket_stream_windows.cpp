// Windows client streams: a socket made non-blocking with FIONBIO, connect, recv.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "common/platform/socket_stream.h"
#include "common/platform/winsock.h"

namespace pv {

ConnectStart StartConnect(int family, int type, int protocol, std::string_view address) {
  // Socket calls fail until Winsock has been started in the process, and this may be the first
  // one.
  EnsureWinsock();
  SOCKET s = ::socket(family, type, protocol);
  if (s == INVALID_SOCKET) return {};
  u_long nonBlocking = 1;
  BOOL one = TRUE;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // INVALID_SOCKET, which would turn into kNoSocket (-1) here, was ruled out above; the casts back
  // to SOCKET in the other functions restore the same handle.
  auto handle = static_cast<std::intptr_t>(s);
  if (::connect(s, reinterpret_cast<const sockaddr*>(address.data()), static_cast<int>(address.size())) == 0)
    return {handle, ConnectState::kConnected};
  // Winsock reports a connect under way as WSAEWOULDBLOCK, where POSIX has EINPROGRESS.
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return {handle, ConnectState::kPending};
  ::closesocket(s);
  return {};
}

bool ConnectSucceeded(std::intptr_t socket) {
  int soError = 0;
  int len = sizeof soError;
  return ::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) == 0 &&
         soError == 0;
}

ReceiveOutcome ReceiveSome(std::intptr_t socket, char* into, std::size_t size) {
  // recv takes an int length, so a larger buffer is filled up to INT_MAX bytes at most; the caller
  // sees an ordinary short read.
  int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  int n = ::recv(static_cast<SOCKET>(socket), into, chunk, 0);
  if (n != SOCKET_ERROR) return {static_cast<long>(n), false};
  int err = ::WSAGetLastError();
  return {-1, err == WSAEWOULDBLOCK || err == WSAEINTR};
}

void CloseSocket(std::intptr_t socket) { ::closesocket(static_cast<SOCKET>(socket)); }

bool IsAddressLiteral(const std::string& host) {
  // inet_pton belongs to Winsock here: unstarted, it would fail and a literal would pass for a
  // name.
  EnsureWinsock();
  in6_addr scratch;
  return ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

}  // namespace pv
