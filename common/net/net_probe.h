// Name resolution to IPv4 and a TCP connect probe with one time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/net/ipv4_address.h"

namespace pv {

// One IPv4 address; `unspecified` marks the empty host name, which has no address.
struct ResolvedIPv4 {
  IPv4Address address;
  bool unspecified = false;
};

// Resolves a host name or IPv4 literal to one IPv4 address (the first) with the system resolver.
// An empty name gives ok with `unspecified` set (the caller then treats it as an address that
// never answers). Errors: "lookup <host>: no such host" and the like. Thread-safe.
Result<ResolvedIPv4> ResolveIPv4(const std::string& host);

// Host and port of "host:port", split at the last colon: IPv6 literals in brackets,
// no further colons in the host. Errors: "address <a>: missing port in address", "too many colons
// in address", "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(const std::string& address);

// Opens a TCP connection to "host:port" text (joined by the caller, unchanged; IPv6 literals need
// brackets) with ONE limit for resolution and connection together, closes it at once, and returns
// the elapsed time. The port must be decimal digits (1-65535 is what can succeed). Each resolved
// address is tried in turn with the time left. Errors carry a clear text naming the step:
// "dial tcp 127.0.0.1:1: connect: connection refused", "dial tcp 10.0.0.1:80: i/o timeout",
// "dial tcp: lookup no-such-host.invalid: no such host", "dial tcp: address x: missing port in
// address". Thread-safe; never waits much longer than `limit`.
Result<std::chrono::nanoseconds> TcpConnect(const std::string& address,
                                            std::chrono::milliseconds limit);

// One address of a host as the resolver gives it, ready for a socket and its connect: family,
// socket type and protocol in the platform's numbering, and the socket address's bytes.
struct SocketAddress {
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::string bytes;
};

// The TCP addresses of `host` (name or IPv4/IPv6 literal, without brackets) for the decimal
// `port`, every family, in the resolver's order, found before `deadline` (a name lookup that
// outlasts it is abandoned). Errors: "lookup <host>: no such host" and the like, "lookup <host>:
// i/o timeout". Thread-safe.
Result<std::vector<SocketAddress>> ResolveTcp(const std::string& host, const std::string& port,
                                              std::chrono::steady_clock::time_point deadline);

}  // namespace pv
