// What the network probe's platform files share with its portable part: the system's address
// records and the two calls that differ by platform. Included only by the net_probe files.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <memory>
#include <string>

#include "common/base/result.h"

namespace pv::netprobe {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Readies the platform's sockets (Winsock); nothing to do on POSIX. Thread-safe.
void StartNetworking();
// The message for a failed lookup of `host` with getaddrinfo's code `rc` ("lookup h: no such host").
std::string LookupError(const std::string& host, int rc);
// One connection attempt to `ai` until `deadline`; the socket is closed before returning.
Status ConnectOne(const addrinfo* ai, Clock::time_point deadline);
// "host:port" or "[host]:port" of a socket address, for messages.
std::string EndpointText(const sockaddr* sa);

}  // namespace pv::netprobe
