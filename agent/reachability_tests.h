// The ping and TCP connect test endpoints.
#pragma once

#include <chrono>
#include <string>

#include "common/http/http.h"

namespace pv::agent {

// The value of a ping result: the round-trip time as a duration text ("12.3456ms", "850µs",
// "1.5s") with its first "s" removed ("12.3456m", "850µ", "1.5").
std::string PingValue(std::chrono::nanoseconds rtt);

// POST /rest/v1/ping: resolves the host, sends ICMP echoes for up to one 2-second window and
// answers with the first outcome. Always status 200 once the body is accepted.
void TestPingPost(http::ResponseWriter& w, http::Request& r);

// POST /rest/v1/connect: opens a TCP connection to hostname:port within 2 seconds and answers
// with the elapsed whole milliseconds, or the failure.
void TestConnectPost(http::ResponseWriter& w, http::Request& r);

}  // namespace pv::agent
