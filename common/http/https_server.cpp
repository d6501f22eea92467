// The HTTPS listener: the accept thread, one thread per connection, and stopping them all.
#include "common/http/https_server.h"

#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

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
  ServerSettings settings;
  http::Handler handler;
  std::shared_ptr<ssl::context> tls;
  asio::io_context acceptIoc;
  // The accepted sockets belong to this context, which nothing runs: their threads wait on them
  // directly, so a connection costs one descriptor and the process one event loop for them all.
  asio::io_context connIoc;
  tcp::acceptor acceptor{acceptIoc};
  asio::steady_timer backoff{acceptIoc};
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
};

namespace {

// A burst: at least this many connections open at once before all of them closed.
constexpr std::size_t kBurstConnections = 64;

void serveConnection(std::shared_ptr<HttpsServerState> st, std::shared_ptr<Connection> conn, tcp::socket sock) {
  frame::ServeConnection(st->settings, st->handler, *st->tls, *conn, std::move(sock));
  bool burstOver = false;
  {
    std::lock_guard lock(st->mu);
    st->connections.erase(conn.get());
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
  auto st = std::make_shared<HttpsServerState>();
  st->settings = settings;
  st->handler = std::move(handler);
  st->tls = std::move(tls.value());
  if (Status s = listen(*st); !s.ok()) return s.error();
  acceptNext(st);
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
