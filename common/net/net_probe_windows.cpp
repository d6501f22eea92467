// The network probe on Windows: lookup error texts, and one non-blocking connect with WSAPoll for
// the time left.
#include <cctype>
#include <string>

#include "common/net/net_probe_system.h"
#include "common/platform/windows_text.h"
#include "common/platform/winsock.h"

namespace pv::netprobe {

namespace {

// The probe's messages use the same lower-case words on every platform ("connection refused").
std::string socketError(int err) {
  // These codes get fixed words so that messages match those on POSIX; the rest take the system's
  // text with its first letter lowered.
  switch (err) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    default: break;
  }
  std::string text = SystemErrorText(static_cast<unsigned long>(err));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string LookupError(const std::string& host, int rc) {
  // Winsock defines its EAI_ codes as WSA error numbers, so socketError can word the other values
  // of rc too.
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == EAI_NONAME) return "lookup " + host + ": no such host";
  return "lookup " + host + ": " + socketError(rc);
}

Status ConnectOne(const addrinfo* ai, Clock::time_point deadline) {
  std::string target = "dial tcp " + EndpointText(ai->ai_addr) + ": ";
  SOCKET s = WSASocketW(ai->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Error{target + "socket: " + socketError(WSAGetLastError())};
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  int err = 0;
  if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    err = WSAGetLastError();
    // WSAEWOULDBLOCK is the usual answer of a non-blocking connect that has started, not a
    // failure.
    while (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEINTR) {
      // Rounded up, so 0.4 ms left becomes a wait of 1 ms; rounding down would give 0 and report
      // the timeout too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        closesocket(s);
        return Error{target + "i/o timeout"};
      }
      WSAPOLLFD p{s, POLLOUT, 0};
      int ready = WSAPoll(&p, 1, static_cast<INT>(left));
      if (ready < 0) {
        err = WSAGetLastError();
        break;
      }
      // err is unchanged, so the loop runs again and its head reports the timeout once no time is
      // left.
      if (ready == 0) continue;
      int len = sizeof err;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
      // Covers a poll that flags an error or hang-up while SO_ERROR reads 0; without it the
      // attempt would count as connected.
      if (err == 0 && (p.revents & (POLLERR | POLLHUP))) err = WSAECONNREFUSED;
      break;
    }
  }
  // err is already saved, so closing the socket cannot change the error reported.
  closesocket(s);
  if (err != 0) return Error{target + "connect: " + socketError(err)};
  return Status::Ok();
}

void StartNetworking() { EnsureWinsock(); }

}  // namespace pv::netprobe
