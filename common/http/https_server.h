// The HTTPS listener both programs serve on: TLS settings, deadlines, limits under load, and one
// thread per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/http/http.h"
#include "common/base/result.h"

namespace pv {

// What the listener is built from; every field has the production default.
struct ServerSettings {
  int port = 443;                // 0 picks a free port (see HttpsServer::port())
  std::string bindAddress;       // "" = every local address (dual-stack [::], else 0.0.0.0)
  std::string certFile = "cert.pem", keyFile = "key.pem";
  // The TLS handshake, then each whole request (body included when the handler reads it),
  // must arrive within readTimeout of the start of reading it.
  std::chrono::seconds readTimeout{15};
  // Every byte of an answer must be sent within writeTimeout of the end of its request's headers;
  // past that the connection is closed (a streamed answer is cut off).
  std::chrono::seconds writeTimeout{15};
  // A kept-alive connection is closed when no next request starts within idleTimeout.
  std::chrono::seconds idleTimeout{60};
  std::size_t maxHeaderBytes = 64 << 10;  // larger request headers get 431 and a close

  // Limits under load. Connections open at once, in all and from one client address (an IPv4
  // address, or an IPv6 /64). A connection past a cap takes the place of the one that has been
  // idle longest within that cap (waiting for its handshake, for a request's header, or for the
  // next request); when every one is busy with a request, it is refused: a short 503 after the
  // handshake, or, while many refusals are under way, a close before it.
  std::size_t maxConnections = 1024;
  std::size_t maxConnectionsPerAddress = 256;
  // The TLS handshake, and then each request's header from its first byte (the first request's
  // from the end of the handshake), must arrive within headerTimeout.
  std::chrono::seconds headerTimeout{10};
  // Each unfinished request header may hold headerAllowance bytes of its own; beyond that it
  // draws on one budget shared by every connection, and a header that cannot draw gets 503 and
  // a close.
  std::size_t headerAllowance = 16 << 10;
  std::size_t headerBudget = 8 << 20;
};

// What the listener holds and has turned away, for tests and benchmarks.
struct ServerStats {
  std::size_t open = 0;         // connections counted against the caps
  std::size_t headerBytes = 0;  // drawn on the header budget now
  std::uint64_t refused = 0, dropped = 0, evicted = 0, headerRefused = 0;  // totals since start
};

class HttpsServerState;

// A running listener. Owns the listening socket and the accept thread; each accepted connection
// is served on a thread of its own, so a blocking handler stalls no other connection, and holds
// one descriptor (its socket) while it lasts. The caps of ServerSettings bound the threads and
// descriptors; what they turn away is logged in one line of counts every 10 s at most. An accept failure (out of descriptors, say) is
// logged and retried after a pause that doubles from 5 ms up to 1 s. When the last connection
// of a burst (64 or more at once) closes, the allocator's free memory goes back to the system.
// The handler is called concurrently from many threads and must be thread-safe.
class HttpsServer {
 public:
  // Reads the certificate and key, listens and starts accepting on a thread of its own.
  // Errors, as clear texts: the TLS setup (missing or unusable PEM files, e.g.
  // "open cert.pem: No such file or directory"), and resolve/bind/listen failures
  // (e.g. "listen tcp :443: bind: Address already in use").
  static Result<std::unique_ptr<HttpsServer>> Start(const ServerSettings& settings, http::Handler handler);

  // The bound port (the chosen one when settings.port was 0).
  std::uint16_t port() const;

  ServerStats stats() const;

  // Stops accepting and closes every open connection, then waits for the connection threads to
  // end (a handler still running keeps it waiting until it returns; its writes fail meanwhile).
  // Idempotent; not to be called from a handler.
  void Stop();

  // Blocks until accepting has stopped (Stop(), or an accept failure that cannot be retried).
  // Returns that failure, or ok after Stop().
  Status Wait();

  ~HttpsServer();  // Stop()

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

 private:
  explicit HttpsServer(std::shared_ptr<HttpsServerState> state) : state_(std::move(state)) {}
  std::shared_ptr<HttpsServerState> state_;
};

// Starts the server and then blocks serving for ever; returns only with the error that stopped
// it (a start failure or a fatal accept failure). Start-up turns it into "ListenAndServe: " + text.
Status ListenAndServe(const ServerSettings& settings, http::Handler handler);

}  // namespace pv
