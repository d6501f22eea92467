// Test-data tickets: what the server hands a fetching agent for one speed test instead of the
// sending agent's token. A ticket admits one stream of test data of one length, once, until it
// expires; the sending agent checks it against its own token, which it never has to give away.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace pv {

using TicketClock = std::chrono::system_clock;

// How long after it was made a ticket admits its stream: the call to the fetching agent and the
// start of its download take seconds; the rest allows for the server's and the sending agent's
// clocks being a few minutes apart.
inline constexpr std::chrono::seconds kTestDataTicketLifetime{300};

// What a valid ticket admits.
struct TestDataTicket {
  std::int64_t seconds = 0;  // the stream's length, as the test-data route reads its "seconds"
  std::int64_t expires = 0;  // Unix seconds; the ticket is refused after this second
  std::string nonce;         // a random UUID that names this ticket alone
  std::int64_t streams = 0;  // 0: one stream asked without "streams"; else the parallel streams (1 to 16)
  std::int64_t stream = 0;   // which of them the request is (1 to streams); 0 with streams 0
};

// Which stream of a test a test-data request asks for: its "streams" and "stream" parameters,
// both 0 when it has none (a single stream).
struct TestDataStreamSlot {
  std::int64_t streams = 0;
  std::int64_t stream = 0;
};

// A ticket for a stream of `seconds`, made at `now`:
// "pvticket1.<seconds>.<expires>.<nonce>.<mac>", where mac is the hex HMAC-SHA256 of everything
// before its dot, keyed by the HMAC-SHA256 of a fixed label under `token`. Only letters, digits,
// "-" and "." occur, so it travels as a bearer token. Thread-safe.
std::string MintTestDataTicket(std::string_view token, std::int64_t seconds, TicketClock::time_point now);

// A ticket for `streams` (1 to 16) parallel streams of `seconds` each, made at `now`:
// "pvticket2.<seconds>.<streams>.<expires>.<nonce>.<mac>", signed as above. It admits each of the
// streams 1 to `streams` once (UsedTickets), and no request without the "streams" parameter.
std::string MintTestDataTicket(std::string_view token, std::int64_t seconds, std::int64_t streams,
                               TicketClock::time_point now);

// Whether `presented` is a ticket made with `token` for a stream of `seconds` that has not
// expired at `now`. Errors, as texts for the log: ErrorKind::kMissing "not a ticket" when it
// does not have a ticket's form; ErrorKind::kInvalid "signature does not match" (another
// agent's, or altered), "made for a stream of N seconds" (another length), "expired". An empty
// `token` admits nothing ("signature does not match"). The signature is compared in constant time.
Result<TestDataTicket> CheckTestDataTicket(std::string_view presented, std::string_view token, std::int64_t seconds,
                                           TicketClock::time_point now);
// The same for a request that names its stream: a one-stream ticket admits only `slot` {0, 0}; a
// ticket for N streams only {N, 1..N}. Further error: "made for N streams" (another count or slot).
Result<TestDataTicket> CheckTestDataTicket(std::string_view presented, std::string_view token, std::int64_t seconds,
                                           TestDataStreamSlot slot, TicketClock::time_point now);

// The tickets that have admitted a stream, each kept until it expires, so that a ticket admits
// one stream only. Thread-safe.
class UsedTickets {
 public:
  // Records `ticket` (its stream) as used at `now`, forgetting the expired ones; false when that
  // stream of it was used before.
  bool Claim(const TestDataTicket& ticket, TicketClock::time_point now);
  // How many are kept.
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> expiresByNonce_;
};

}  // namespace pv
