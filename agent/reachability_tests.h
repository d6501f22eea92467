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
// answers with the first outcome; with "count", a series of echoes and its summary
// (agent/README.md). Always status 200 once the body is accepted; 400 for a series out of its
// rules.
void TestPingPost(http::ResponseWriter& w, http::Request& r);

// POST /rest/v1/connect: opens a TCP connection to hostname:port within 2 seconds and answers
// with the elapsed whole milliseconds (and microseconds in "connect_us"), or the failure; with
// "count", a series of connects, its summary and its failures by reason.
void TestConnectPost(http::ResponseWriter& w, http::Request& r);

}  // namespace pv::agent
