// One accepted connection of the HTTPS frame and the loop that serves it (internal to the frame).
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <optional>

#include "common/http/http.h"
#include "common/http/https_server.h"

namespace pv::frame {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A plain socket under TLS: the deadlines are one timer per connection (see Connection), not a
// timer per operation, which streaming would re-arm for every TLS record.
using Stream = beast::ssl_stream<tcp::socket>;

// One accepted connection: its own io_context, so its thread drives its I/O alone.
struct Connection {
  asio::io_context ioc;
  std::optional<Stream> stream;
  std::atomic<bool> closing{false};
  // The deadline of the current phase (handshake, request read, idle wait, answer write). The
  // timer is armed only when the deadline changes and closes the socket when it fires, so an
  // operation still running then ends with an error that the session reports as a timeout.
  asio::steady_timer deadlineTimer{ioc};
  Clock::time_point armedDeadline = Clock::time_point::max();
  bool timedOut = false;

  void closeSocket() {
    error_code ec;
    if (stream) beast::get_lowest_layer(*stream).close(ec);
  }

  // Runs on the connection's thread (posted there by Stop).
  void forceClose() {
    deadlineTimer.cancel();
    closeSocket();
  }

  void armDeadline(Clock::time_point deadline) {
    if (deadline == armedDeadline) return;
    armedDeadline = deadline;
    deadlineTimer.expires_at(deadline);
    deadlineTimer.async_wait([this, deadline](error_code ec) {
      if (ec || armedDeadline != deadline) return;  // re-armed or cancelled meanwhile
      timedOut = true;
      closeSocket();
    });
  }
};

// Serves the accepted socket on the calling thread until the connection ends: TLS handshake,
// then requests one after another through `handler`. Frees the TLS state and this thread's
// OpenSSL state before it returns.
void ServeConnection(const ServerSettings& settings, const http::Handler& handler, boost::asio::ssl::context& tls,
                     Connection& conn, tcp::socket sock);

}  // namespace pv::frame
