// Windows name resolution and TCP connect probe: getaddrinfo on a helper thread that a deadline
// can abandon, then a non-blocking connect per address with WSAPoll for the time left.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/net/net_probe.h"
#include "common/platform/windows_text.h"
#include "common/platform/winsock.h"

namespace pv {

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The probe's messages use the same lower-case words on every platform ("connection refused").
std::string socketError(int err) {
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

std::string lookupError(const std::string& host, int rc) {
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == EAI_NONAME) return "lookup " + host + ": no such host";
  return "lookup " + host + ": " + socketError(rc);
}

// getaddrinfo bounded by `deadline`, as on every platform: an abandoned helper frees its own result.
std::optional<std::pair<int, AddrList>> lookupUntil(const std::string& host, const addrinfo& hints,
                                                     Clock::time_point deadline, const std::string& service = "0") {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* list = nullptr;
  };
  auto shared = std::make_shared<Shared>();
  auto work = [shared, host, hints, service] {
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    std::lock_guard lock(shared->mu);
    if (shared->abandoned) {
      if (list != nullptr) freeaddrinfo(list);
      return;
    }
    shared->done = true;
    shared->rc = rc;
    shared->list = list;
    shared->cv.notify_one();
  };
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();
  }
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) {
    shared->abandoned = true;
    return std::nullopt;
  }
  return std::make_pair(shared->rc, AddrList(shared->list));
}

std::string endpointText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}

Status connectOne(const addrinfo* ai, Clock::time_point deadline) {
  std::string target = "dial tcp " + endpointText(ai->ai_addr) + ": ";
  SOCKET s = WSASocketW(ai->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Error{target + "socket: " + socketError(WSAGetLastError())};
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  int err = 0;
  if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    err = WSAGetLastError();
    while (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEINTR) {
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
      if (ready == 0) continue;
      int len = sizeof err;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
      if (err == 0 && (p.revents & (POLLERR | POLLHUP))) err = WSAECONNREFUSED;
      break;
    }
  }
  closesocket(s);
  if (err != 0) return Error{target + "connect: " + socketError(err)};
  return Status::Ok();
}

}  // namespace

Result<ResolvedIPv4> ResolveIPv4(const std::string& host) {
  EnsureWinsock();
  ResolvedIPv4 resolved;
  if (host.empty()) {
    resolved.unspecified = true;
    return resolved;
  }
  if (auto literal = ParseIPv4(host)) {
    resolved.address = *literal;
    return resolved;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error{lookupError(host, rc)};
  AddrList owned(list);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const in_addr& found = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      std::memcpy(resolved.address.octets.data(), &found, resolved.address.octets.size());
      return resolved;
    }
  }
  return Error{"lookup " + host + ": no such host"};
}

Result<std::chrono::nanoseconds> TcpConnect(const std::string& address, std::chrono::milliseconds limit) {
  EnsureWinsock();
  const auto start = Clock::now();
  const auto deadline = start + limit;
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Error{"dial tcp: " + hp.message()};
  const std::string& port_text = hp->port;
  if (port_text.empty()) return Error{"dial tcp: address " + address + ": missing port in address"};
  unsigned long port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return Error{"dial tcp: lookup tcp/" + port_text + ": unknown port"};
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return Error{"dial tcp: address " + port_text + ": invalid port"};
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  int rc = 0;
  AddrList list;
  {
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (!hp->host.empty() && getaddrinfo(hp->host.c_str(), "0", &numeric, &found) == 0) {
      list.reset(found);
    } else {
      auto looked = lookupUntil(hp->host, hints, deadline);
      if (!looked) return Error{"dial tcp: lookup " + hp->host + ": i/o timeout"};
      rc = looked->first;
      list = std::move(looked->second);
    }
  }
  if (rc != 0) return Error{"dial tcp: " + lookupError(hp->host, rc)};

  std::optional<Status> first_error;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port = htons(static_cast<uint16_t>(port));
    } else if (ai->ai_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
      continue;
    }
    Status s = connectOne(ai, deadline);
    if (s.ok()) return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    if (!first_error) first_error = s;
    if (Clock::now() >= deadline) break;
  }
  if (!first_error) return Error{"dial tcp: lookup " + hp->host + ": no suitable address found"};
  return first_error->error();
}

Result<std::vector<SocketAddress>> ResolveTcp(const std::string& host, const std::string& port,
                                              Clock::time_point deadline) {
  EnsureWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  AddrList list;
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* found = nullptr;
  // Literal addresses need no resolver and so no helper thread.
  if (getaddrinfo(host.c_str(), port.c_str(), &numeric, &found) == 0) {
    list.reset(found);
  } else {
    auto looked = lookupUntil(host, hints, deadline, port);
    if (!looked) return Error{"lookup " + host + ": i/o timeout"};
    if (looked->first != 0) return Error{lookupError(host, looked->first)};
    list = std::move(looked->second);
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next)
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                   std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  return out;
}

}  // namespace pv
