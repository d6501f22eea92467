// The platform-independent part of the network probe: splitting "host:port", name resolution
// (getaddrinfo on a helper thread that a deadline can abandon) and the connect probe over each
// resolved address; the connection attempt itself is the platform's.
#include "common/net/net_probe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/net/net_probe_system.h"

namespace pv {

// Splits addresses, resolves names and times a TCP connection under a single deadline. TcpConnect
// takes the text apart with SplitHostPort, resolves the host as a literal or through lookupUntil,
// then hands the results one by one to ConnectOne until one succeeds or time runs out. ResolveTcp
// shares the lookup steps but returns the addresses instead of connecting, and ResolveIPv4 looks
// names up on the caller's own thread. The public resolving and connecting calls run
// StartNetworking before they touch the resolver. Lists from getaddrinfo are owned by AddrList,
// apart from a late one that the helper thread frees itself.
Result<HostPort> SplitHostPort(const std::string& address) {
  auto fail = [&](const char* why) -> Result<HostPort> {
    return Error{"address " + address + ": " + why};
  };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  HostPort hp;
  size_t host_begin = 0;  // from here on no '[' may appear
  size_t host_end = 0;    // from here on no ']' may appear
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    // The last colon has to follow ']' directly. In "[::1]::80" the bracket closes at 4 but the
    // last colon is at 6, and the ':' at 5 selects "too many colons"; in "[::1]x:80" the 'x'
    // selects "missing port".
    if (close + 1 != colon) {
      return fail(address[close + 1] == ':' ? "too many colons in address"
                                            : "missing port in address");
    }
    hp.host = address.substr(1, close - 1);
    // The checks below resume after the opening bracket for '[' and after the closing one for ']',
    // so this one pair is allowed and a further bracket, even in the port, is refused.
    host_begin = 1;
    host_end = close + 1;
  } else {
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (address.find('[', host_begin) != std::string::npos) return fail("unexpected '[' in address");
  if (address.find(']', host_end) != std::string::npos) return fail("unexpected ']' in address");
  // The port is not checked here: it may be empty or a word such as "http", and TcpConnect applies
  // its own rules to it.
  hp.port = address.substr(colon + 1);
  return hp;
}

namespace netprobe {

// A family other than AF_INET6 is read as sockaddr_in, so only the two IP families may be passed;
// TcpConnect skips other entries before ConnectOne builds its message from this text.
std::string EndpointText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  port = ntohs(in4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace netprobe

using namespace netprobe;

namespace {

// getaddrinfo bounded by `deadline`: the lookup runs on a helper thread which, when the deadline
// passes first, is abandoned and frees its own result. nullopt means the deadline passed.
std::optional<std::pair<int, AddrList>> lookupUntil(const std::string& host, const addrinfo& hints,
                                                     Clock::time_point deadline, const std::string& service = "0") {
  // Owned jointly by the waiter and the worker, so it lives until the later of them is finished.
  // The mutex settles who owns the list: if done is set first the waiter takes it, if abandoned is
  // set first the worker frees it.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* list = nullptr;
  };
  auto shared = std::make_shared<Shared>();
  // Everything is captured by value because the detached thread may still be reading it after
  // lookupUntil has returned.
  auto work = [shared, host, hints, service] {
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    // Locked only once getaddrinfo is back; held during the lookup, the mutex would keep the
    // waiter from returning at its deadline.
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
    work();  // no thread to spare: resolve here, unbounded
  }
  std::unique_lock lock(shared->mu);
  // The predicate is tested before sleeping and once more on timeout, so a finished lookup is used
  // even when the deadline has passed. This also covers the inline call above, which has set done
  // by now.
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) {
    shared->abandoned = true;
    return std::nullopt;
  }
  return std::make_pair(shared->rc, AddrList(shared->list));
}

}  // namespace

// An empty name and an IPv4 literal are answered without the resolver. Other names block the
// caller for as long as getaddrinfo takes, as there is no deadline here.
Result<ResolvedIPv4> ResolveIPv4(const std::string& host) {
  StartNetworking();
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
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error{LookupError(host, rc)};
  AddrList owned(list);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      // sin_addr is in network byte order, which is the written order that octets keeps, so the
      // bytes are copied without a swap.
      const in_addr& found = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      std::memcpy(resolved.address.octets.data(), &found, resolved.address.octets.size());
      return resolved;
    }
  }
  return Error{"lookup " + host + ": no such host"};
}

Result<std::chrono::nanoseconds> TcpConnect(const std::string& address,
                                            std::chrono::milliseconds limit) {
  StartNetworking();
  // One starting point serves both the deadline and the result, so time spent on resolution counts
  // against the limit and is part of the duration returned.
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
    // Tested after each digit, so a long run of digits cannot overflow: "65536" stands at 6553
    // after four digits and is refused at the fifth.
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
    // Literal addresses need no resolver and so no helper thread.
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // An empty host, as in ":443", goes to lookupUntil instead, which passes a null node; without
    // AI_PASSIVE getaddrinfo answers that with loopback addresses.
    if (!hp->host.empty() && getaddrinfo(hp->host.c_str(), "0", &numeric, &found) == 0) {
      list.reset(found);
    } else {
      auto looked = lookupUntil(hp->host, hints, deadline);
      if (!looked) return Error{"dial tcp: lookup " + hp->host + ": i/o timeout"};
      rc = looked->first;
      list = std::move(looked->second);
    }
  }
  if (rc != 0) return Error{"dial tcp: " + LookupError(hp->host, rc)};

  std::optional<Status> first_error;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      // The lookup ran with service "0", so the real port is filled in here, in network byte
      // order, before ConnectOne uses the address for both the connection and its message.
      reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port = htons(static_cast<uint16_t>(port));
    } else if (ai->ai_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
      continue;
    }
    Status s = ConnectOne(ai, deadline);
    if (s.ok()) return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    // Later failures are dropped, so the error returned names the first address tried.
    if (!first_error) first_error = s;
    // ConnectOne may use up all the time left on one silent address; the remaining ones would then
    // have none.
    if (Clock::now() >= deadline) break;
  }
  if (!first_error) return Error{"dial tcp: lookup " + hp->host + ": no suitable address found"};
  return first_error->error();
}

// Unlike TcpConnect, this passes the port to getaddrinfo as the service, so the returned bytes
// already contain it.
Result<std::vector<SocketAddress>> ResolveTcp(const std::string& host, const std::string& port,
                                              Clock::time_point deadline) {
  StartNetworking();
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
    if (looked->first != 0) return Error{LookupError(host, looked->first)};
    list = std::move(looked->second);
  }
  std::vector<SocketAddress> out;
  // The address bytes are copied out because the list is freed on return.
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next)
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                   std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  return out;
}

}  // namespace pv
