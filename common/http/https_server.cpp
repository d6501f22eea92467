// The HTTPS listener: the accept thread, one thread per connection, and stopping them all.
#include "common/http/https_server.h"

#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/base/process_log.h"
#include "common/platform/process_limits.h"
#include "common/http/https_session.h"
#include "common/http/tls_context.h"

namespace pv {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using frame::Connection;

class HttpsServerState {
 public:
  explicit HttpsServerState(const ServerSettings& s)
      : settings(s), limits{frame::HeaderBudget(s.headerBudget), frame::LimitLog()} {}

  ServerSettings settings;
  http::Handler handler;
  std::shared_ptr<ssl::context> tls;
  asio::io_context acceptIoc;
  // The accepted sockets belong to this context, which nothing runs: their threads wait on them
  // directly, so a connection costs one descriptor and the process one event loop for them all.
  asio::io_context connIoc;
  tcp::acceptor acceptor{acceptIoc};
  asio::steady_timer backoff{acceptIoc};
  asio::steady_timer logTimer{acceptIoc};  // writes the limits' counts that are due
  std::chrono::milliseconds backoffDelay{0};
  std::uint16_t port = 0;
  std::thread acceptThread;

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;      // Stop() was called
  bool acceptDone = false;   // the accept loop has ended
  Status acceptError;
  std::set<Connection*> connections;
  std::size_t peakConnections = 0;  // since the allocator last gave memory back

  // The caps: connections counted against them, in all and by client key; refusals under way.
  std::size_t counted = 0;
  std::unordered_map<std::string, std::size_t> perAddress;
  std::size_t refusing = 0;
  frame::SharedLimits limits;
};

namespace {

// A burst: at least this many connections open at once before all of them closed.
constexpr std::size_t kBurstConnections = 64;
// Refusals with a 503 under way at once; past them a refused connection is closed at once, so
// that a flood costs no handshakes.
constexpr std::size_t kRefusalSlots = 16;
constexpr auto kLimitLogInterval = std::chrono::seconds(10);

// Under st.mu: takes a counted connection off the caps.
void uncount(HttpsServerState& st, const Connection& c) {
  --st.counted;
  auto it = st.perAddress.find(c.addressKey);
  if (it != st.perAddress.end() && --it->second == 0) st.perAddress.erase(it);
}

// Under st.mu: closes the connection idle longest, among those from `key` (all when null), to
// make room for a new one. False when every such connection is busy with a request.
bool evictOldestIdle(HttpsServerState& st, const std::string* key) {
  for (;;) {
    Connection* oldest = nullptr;
    std::int64_t since = 0;
    for (Connection* c : st.connections) {
      std::int64_t s = c->idleSince.load();
      if (s < 0 || (key && c->addressKey != *key)) continue;
      if (!oldest || s < since) oldest = c, since = s;
    }
    if (!oldest) return false;
    // It may have turned busy meanwhile: then look again.
    if (!oldest->idleSince.compare_exchange_strong(since, Connection::kEvicted)) continue;
    uncount(st, *oldest);
    oldest->closing = true;
    oldest->forceClose();
    return true;
  }
}

std::string capText(const ServerSettings& s) {
  return std::to_string(s.maxConnections) + " in all, " +
         (s.maxConnectionsPerAddress == 0 ? std::string("no cap per address")
                                          : std::to_string(s.maxConnectionsPerAddress) + " per address");
}

// Under st.mu: counts a new connection against the caps, making room within a full cap by
// closing the connection idle longest there. False when it must be refused.
bool admit(HttpsServerState& st, Connection& conn) {
  const ServerSettings& s = st.settings;
  auto fromAddress = [&] {
    auto it = st.perAddress.find(conn.addressKey);
    return it == st.perAddress.end() ? std::size_t{0} : it->second;
  };
  // A cap per address of 0: only the cap in all.
  if (s.maxConnectionsPerAddress != 0 && fromAddress() >= s.maxConnectionsPerAddress) {
    if (!evictOldestIdle(st, &conn.addressKey)) return false;
    st.limits.log.Note(frame::LimitEvent::kEvicted, "closed the connection idle longest from " + conn.addressKey +
                                                        " for a new one from there (caps: " + capText(s) + ")");
  }
  if (st.counted >= s.maxConnections) {
    if (!evictOldestIdle(st, nullptr)) return false;
    st.limits.log.Note(frame::LimitEvent::kEvicted,
                       "closed the connection idle longest for a new one (caps: " + capText(s) + ")");
  }
  ++st.counted;
  ++st.perAddress[conn.addressKey];
  return true;
}

void armLogTimer(std::shared_ptr<HttpsServerState> st) {
  st->logTimer.expires_after(kLimitLogInterval);
  st->logTimer.async_wait([st](error_code e) {
    if (e) return;
    st->limits.log.Flush();
    armLogTimer(st);
  });
}

void serveConnection(std::shared_ptr<HttpsServerState> st, std::shared_ptr<Connection> conn, tcp::socket sock) {
  frame::ServeConnection(st->settings, st->handler, *st->tls, *conn, std::move(sock), st->limits, conn->refusal);
  bool burstOver = false;
  {
    std::lock_guard lock(st->mu);
    st->connections.erase(conn.get());
    if (conn->refusal) --st->refusing;
    else if (conn->idleSince.load() != Connection::kEvicted) uncount(*st, *conn);
    if (st->connections.empty() && st->peakConnections >= kBurstConnections) {
      st->peakConnections = 0;
      burstOver = true;
    }
  }
  st->cv.notify_all();
  // The connections' threads leave their TLS state and buffers free in the allocator, which keeps
  // them; the last of a burst hands them back.
  conn.reset();
  if (burstOver) ReturnFreeMemory();
}

bool retryableAcceptError(const error_code& ec) {
  return ec != asio::error::bad_descriptor && ec != asio::error::invalid_argument &&
         ec != asio::error::operation_aborted;
}

void acceptNext(std::shared_ptr<HttpsServerState> st) {
  auto conn = std::make_shared<Connection>();
  st->acceptor.async_accept(st->connIoc, [st, conn](error_code ec, tcp::socket sock) {
    {
      std::lock_guard lock(st->mu);
      if (st->stopped) return;
      if (ec && !retryableAcceptError(ec)) {
        st->acceptError = Error{"accept tcp: " + ec.message()};
        return;
      }
      if (!ec) {
        error_code epError;
        tcp::endpoint ep = sock.remote_endpoint(epError);
        conn->addressKey = epError ? "unknown" : frame::AddressKey(ep.address());
        conn->idleSince = frame::Clock::now().time_since_epoch().count();
        if (!admit(*st, *conn)) {
          if (st->refusing >= kRefusalSlots) {
            st->limits.log.Note(frame::LimitEvent::kDropped, "connection from " + conn->addressKey +
                                                                 " closed before the handshake: over the caps (" +
                                                                 capText(st->settings) + "), every one busy");
            error_code ignored;
            sock.close(ignored);
            acceptNext(st);
            return;
          }
          conn->refusal = true;
          conn->idleSince = Connection::kEvicted;
          ++st->refusing;
          st->limits.log.Note(frame::LimitEvent::kRefused, "connection from " + conn->addressKey +
                                                               " refused with 503: over the caps (" +
                                                               capText(st->settings) + "), every one busy");
        }
        st->connections.insert(conn.get());
        st->peakConnections = std::max(st->peakConnections, st->connections.size());
      }
    }
    if (ec) {
      // Out of descriptors or similar: back off (5 ms doubling up to 1 s) and try again.
      st->backoffDelay = std::min(std::chrono::milliseconds(1000),
                                  std::max(std::chrono::milliseconds(5), st->backoffDelay * 2));
      Logf("http: Accept error: %s; retrying in %lldms", ec.message().c_str(),
           static_cast<long long>(st->backoffDelay.count()));
      st->backoff.expires_after(st->backoffDelay);
      st->backoff.async_wait([st](error_code e) {
        if (!e) acceptNext(st);
      });
      return;
    }
    st->backoffDelay = std::chrono::milliseconds(0);
    try {
      std::thread(serveConnection, st, conn, std::move(sock)).detach();
    } catch (const std::exception& e) {
      Log(std::string("http: cannot start a connection thread: ") + e.what());
      std::lock_guard lock(st->mu);
      st->connections.erase(conn.get());
      if (conn->refusal) --st->refusing;
      else if (conn->idleSince.load() != Connection::kEvicted) uncount(*st, *conn);
    }
    acceptNext(st);
  });
}

Status listen(HttpsServerState& st) {
  const ServerSettings& s = st.settings;
  std::string shown = s.bindAddress.find(':') != std::string::npos ? "[" + s.bindAddress + "]" : s.bindAddress;
  std::string prefix = "listen tcp " + shown + ":" + std::to_string(s.port) + ": ";
  if (s.port < 0 || s.port > 65535) return Error{prefix + "invalid port"};
  std::vector<tcp::endpoint> candidates;
  auto port = static_cast<std::uint16_t>(s.port);
  if (s.bindAddress.empty()) {
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), port), tcp::endpoint(asio::ip::address_v4::any(), port)};
  } else {
    error_code ec;
    asio::ip::address a = asio::ip::make_address(s.bindAddress, ec);
    if (!ec) {
      candidates.emplace_back(a, port);
    } else {
      tcp::resolver resolver(st.acceptIoc);
      auto results = resolver.resolve(s.bindAddress, std::to_string(port), ec);
      if (ec) return Error{prefix + "lookup " + s.bindAddress + ": " + ec.message()};
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    bool dualStack = s.bindAddress.empty() && ep.address().is_v6();
    st.acceptor.open(ep.protocol(), ec);
    if (ec) {
      if (i + 1 < candidates.size()) continue;  // e.g. no IPv6 on this host
      return Error{prefix + "socket: " + ec.message()};
    }
    st.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (dualStack) st.acceptor.set_option(asio::ip::v6_only(false), ec);
    st.acceptor.bind(ep, ec);
    if (ec) {
      error_code ignored;
      st.acceptor.close(ignored);
      if (dualStack && (ec == boost::system::errc::address_not_available || ec == asio::error::address_family_not_supported))
        continue;
      if (i + 1 < candidates.size() && !s.bindAddress.empty()) continue;
      return Error{prefix + "bind: " + ec.message()};
    }
    st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error{prefix + "listen: " + ec.message()};
    st.port = st.acceptor.local_endpoint(ec).port();
    return Status::Ok();
  }
  return Error{prefix + "no usable address"};
}

}  // namespace

Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const ServerSettings& settings, http::Handler handler) {
  auto tls = frame::MakeTlsContext(settings);
  if (!tls.ok()) return tls.error();
  auto st = std::make_shared<HttpsServerState>(settings);
  st->handler = std::move(handler);
  st->tls = std::move(tls.value());
  if (Status s = listen(*st); !s.ok()) return s.error();
  acceptNext(st);
  armLogTimer(st);
  try {
    st->acceptThread = std::thread([st] {
      st->acceptIoc.run();
      {
        std::lock_guard lock(st->mu);
        st->acceptDone = true;
      }
      st->cv.notify_all();
    });
  } catch (const std::exception& e) {
    return Error{std::string("cannot start the accept thread: ") + e.what()};
  }
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(st)));
}

std::uint16_t HttpsServer::port() const { return state_->port; }

ServerStats HttpsServer::stats() const {
  auto& st = *state_;
  ServerStats out;
  {
    std::lock_guard lock(st.mu);
    out.open = st.counted;
  }
  out.headerBytes = st.limits.headerBudget.used();
  out.refused = st.limits.log.total(frame::LimitEvent::kRefused);
  out.dropped = st.limits.log.total(frame::LimitEvent::kDropped);
  out.evicted = st.limits.log.total(frame::LimitEvent::kEvicted);
  out.headerRefused = st.limits.log.total(frame::LimitEvent::kHeaderBudget);
  return out;
}

void HttpsServer::Stop() {
  auto& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (!st.stopped) {
      st.stopped = true;
      for (Connection* c : st.connections) {
        c->closing = true;
        c->forceClose();
      }
      asio::post(st.acceptIoc, [&st] {
        error_code ec;
        st.acceptor.close(ec);
        st.backoff.cancel();
        st.logTimer.cancel();
      });
    }
  }
  if (st.acceptThread.joinable() && st.acceptThread.get_id() != std::this_thread::get_id()) st.acceptThread.join();
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return st.connections.empty(); });
}

Status HttpsServer::Wait() {
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return st.acceptDone; });
  return st.acceptError;
}

HttpsServer::~HttpsServer() { Stop(); }

Status ListenAndServe(const ServerSettings& settings, http::Handler handler) {
  auto server = HttpsServer::Start(settings, std::move(handler));
  if (!server.ok()) return server.error();
  Status s = (*server)->Wait();
  if (s.ok()) return Error{"http: Server closed"};
  return s;
}

}  // namespace pv
