// One accepted connection of the HTTPS frame and the loop that serves it (internal to the frame).
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/http/connection_limits.h"
#include "common/http/http.h"
#include "common/http/https_server.h"

namespace pv::frame {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

struct Connection;

// The socket under TLS, read and written in the plain blocking manner of a thread per
// connection, each call bounded by the deadline of the current phase (handshake, request read,
// idle wait, answer write). It waits on the socket itself, so a connection holds one descriptor
// and no event loop of its own.
class DeadlineSocket {
 public:
  using lowest_layer_type = tcp::socket;
  using executor_type = tcp::socket::executor_type;

  DeadlineSocket(tcp::socket sock, Connection& conn) : sock_(std::move(sock)), conn_(conn) {}

  tcp::socket& next_layer() { return sock_; }
  tcp::socket& lowest_layer() { return sock_; }
  const tcp::socket& lowest_layer() const { return sock_; }
  executor_type get_executor() { return sock_.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return untilDone(false, ec, [&] { return sock_.read_some(buffers, ec); });
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return untilDone(true, ec, [&] { return sock_.write_some(buffers, ec); });
  }

  // Waits until the socket can be read (written), up to the connection's deadline. Errors: the
  // deadline passed (beast's timeout; the connection counts as timed out from then on), the
  // connection is closing, or the wait failed.
  error_code WaitReady(bool forWrite);

 private:
  // Repeats a non-blocking call, waiting between tries, until it does something or fails.
  template <class Call>
  std::size_t untilDone(bool forWrite, error_code& ec, Call&& call) {
    for (;;) {
      std::size_t n = call();
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if ((ec = WaitReady(forWrite))) return 0;
    }
  }

  tcp::socket sock_;
  Connection& conn_;
};

using Stream = asio::ssl::stream<DeadlineSocket>;

// One accepted connection, served by a thread of its own.
struct Connection {
  std::optional<Stream> stream;
  std::atomic<bool> closing{false};
  // The deadline of the current phase; every wait on the socket ends at it.
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;

  // Stop() shuts the socket from another thread; the mutex keeps the handle valid meanwhile.
  std::mutex mu;
  std::intptr_t handle = -1;

  // For the caps: the client's key (AddressKey) and whether the connection may be closed to
  // make room: since when it has been idle (steady clock, ns), or kBusy while a request is
  // being served, or kEvicted once the listener chose to close it.
  static constexpr std::int64_t kBusy = -1, kEvicted = -2;
  std::string addressKey;
  std::atomic<std::int64_t> idleSince{0};
  bool refusal = false;  // served only to be refused (counted apart from the caps)

  // On the connection's thread, when a request's header is complete: false when the connection
  // was evicted meanwhile (it is closing).
  bool markBusy();
  // On the connection's thread, when an answer is done and the next request is awaited.
  void markIdle();

  // From any thread: wakes the connection's waits and makes its reads and writes fail.
  void forceClose();
  // On the connection's thread: closes the socket.
  void closeSocket();
};

// What every connection of one listener shares: the header budget and the log of the limits.
struct SharedLimits {
  HeaderBudget headerBudget;
  LimitLog log;
};

// How long a refused connection may take for its handshake, its request header and the 503.
inline constexpr auto kRefusalTime = std::chrono::seconds(2);

// Serves the accepted socket on the calling thread until the connection ends: TLS handshake,
// then requests one after another through `handler`; or, with `refuse`, the handshake, one
// request's header (within its allowance, drawing nothing on the budget) and a 503 that says
// the server has too many connections, all within kRefusalTime. Frees the TLS state and this
// thread's OpenSSL state before it returns.
void ServeConnection(const ServerSettings& settings, const http::Handler& handler, boost::asio::ssl::context& tls,
                     Connection& conn, tcp::socket sock, SharedLimits& limits, bool refuse);

}  // namespace pv::frame
