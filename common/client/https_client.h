// The HTTP(S) client of both programs, their tests and benchmarks (the speed test's download has
// its own reader, stream_download.h): one call per connection,
// a time limit for the whole exchange, no proxy whatever the environment says, timing points and
// byte counts, and an optional pinned server key for trust on first use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/cpu_times.h"

namespace pv::client {

using Clock = std::chrono::steady_clock;

struct Request {
  std::string method = "GET";
  std::string url;                   // http or https only
  std::string body;                  // sent with POST, PUT and PATCH
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds limit{30000};  // for everything: connect, TLS, answer and body
  bool keepBody = true;              // false: the body is counted, not kept
  bool pathAsIs = false;             // send "/a/../b" unchanged (tests of path cleaning)
  bool tls12Only = false;            // TLS 1.2 instead of the best version both sides speak
  std::string localAddress;          // the connection's own address (tests speak from 127.0.0.N); empty: any
  // The server's public key must be this one, in the form "sha256//<base64 of the SHA-256 of
  // the DER public key>" (as Answer::peerKey gives it). Empty: any key. Certificates are not
  // verified unless `verifyPeer` says so: every program presents a self-signed one.
  std::string pinnedKey;
  // Check the server's certificate chain and name (calls to services that are not Pathvane's
  // own programs), against `caFile` when given, else the system's certificates.
  bool verifyPeer = false;
  std::string caFile;
  // When set, the transfer ends at this time; it then counts as complete (Answer::stopped).
  Clock::time_point stopAt{};
  // When set and it turns true, the call is abandoned within about a second, whatever it was
  // waiting for, and fails with the library's "aborted by callback" (a program that stops).
  const std::atomic<bool>* cancel = nullptr;
};

// What kind of failure ended a call, so that callers can say it in their own words.
enum class CallFailure : std::uint8_t {
  kNone,         // the exchange completed
  kRefused,      // the connection was refused
  kUnreachable,  // no connection for another reason (no route, network down)
  kUnresolved,   // the host name does not resolve
  kTimedOut,     // Request::limit passed
  kPinMismatch,  // the server's key is not Request::pinnedKey
  kTLS,          // the TLS handshake failed
  kCancelled,    // Request::cancel turned true
  kBroken,       // the connection closed or failed before the answer was complete
  kOther,        // anything else (a malformed address, the library itself)
};

struct Answer {
  std::string error;     // empty on success, else libcurl's description of the failure
  CallFailure failure = CallFailure::kNone;
  bool answered = false; // the headers of the final answer arrived
  long status = 0;       // 0 without an answer
  std::map<std::string, std::string> headers;  // lower-case names, last value of each
  std::map<std::string, std::string> trailers;  // DownloadDiscarding: the fields after a chunked body, as headers
  // DownloadDiscarding: the CPU time its two threads used, the caller's (TLS and parsing) and the
  // one that received from the socket.
  std::int64_t readerCpuNs = 0;
  std::int64_t receiverCpuNs = 0;
  // DownloadDiscarding: the same two threads' context switches over the call, where the platform
  // counts them (cpu_times.h).
  std::optional<ThreadSwitches> readerSwitches;
  std::optional<ThreadSwitches> receiverSwitches;
  // DownloadDiscarding: the time its receiving thread waited for the socket to bring bytes.
  std::int64_t socketWaitNs = 0;
  std::string body;      // with Request::keepBody
  std::int64_t bytes = 0;  // body bytes received
  bool stopped = false;  // Request::stopAt ended the transfer
  // Times from the start of the call.
  std::chrono::nanoseconds headersAfter{0};    // the final answer's headers arrived
  std::chrono::nanoseconds firstByteAfter{0};  // the first body byte arrived
  std::chrono::nanoseconds lastByteAfter{0};   // the last body byte arrived
  std::chrono::nanoseconds endedAfter{0};      // the call returned
  std::string peerKey;   // over TLS: the server's public key, in the form of Request::pinnedKey
  std::string tls;       // over TLS: version and cipher, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384"

  bool ok() const { return error.empty(); }
};

// Makes one call on a connection of its own. Thread-safe.
Answer Call(const Request& request);

}  // namespace pv::client
