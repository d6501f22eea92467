// Small stand-ins for agents in end-to-end tests, built on the kit's HTTPS frame on loopback: one
// answers every request with a fixed body, one stays silent, and either can change its
// certificate while keeping its port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/http/https_server.h"
#include "common/secrets/certs.h"

namespace pv::test {

// Holds the requests of silent agents without an answer until released (or `hold` passes), and
// counts how many were open at once.
struct SilentGate {
  std::mutex m;
  std::condition_variable cv;
  int open = 0, peak = 0;
  bool stop = false;
  std::chrono::milliseconds hold{4000};

  void Hold() {
    std::unique_lock lock(m);
    ++open;
    if (open > peak) peak = open;
    cv.wait_for(lock, hold, [&] { return stop; });
    --open;
  }
  void Release() {
    std::lock_guard lock(m);
    stop = true;
    cv.notify_all();
  }
  int Peak() {
    std::lock_guard lock(m);
    return peak;
  }
};

class TestAgent {
 public:
  // Answers every request with status 200 and `body`; with a gate, holds every request instead.
  TestAgent(std::filesystem::path folder, std::string body, SilentGate* gate = nullptr)
      : folder_(std::move(folder)), body_(std::move(body)), gate_(gate) {
    Start(0);
  }
  ~TestAgent() {
    if (gate_) gate_->Release();
  }

  int port() const { return port_; }
  bool running() const { return server_ != nullptr; }
  const std::string& error() const { return error_; }

  // A new key and certificate on the same port: a pinned caller must now refuse it.
  // The closed listener's port may take a moment to be free again, so binding is retried.
  void ChangeCertificate() {
    server_.reset();
    for (int attempt = 0; attempt < 50 && !server_; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Start(port_);
    }
  }

 private:
  void Start(int port) {
    ServerSettings s;
    s.port = port;
    s.bindAddress = "127.0.0.1";
    std::string name = "agent" + std::to_string(++generation_);
    s.certFile = (folder_ / (name + "-cert.pem")).string();
    s.keyFile = (folder_ / (name + "-key.pem")).string();
    if (Status made = certs::Generate(s.certFile, s.keyFile, "127.0.0.1"); !made.ok()) {
      error_ = made.message();
      return;
    }
    auto started = HttpsServer::Start(s, [this](http::ResponseWriter& w, http::Request&) {
      if (gate_) {
        gate_->Hold();
        return;
      }
      w.header().set("Content-Type", "application/json; charset=UTF-8");
      w.write(body_);
    });
    if (!started.ok()) {
      error_ = started.message();
      return;
    }
    server_ = std::move(*started);
    port_ = server_->port();
  }

  std::filesystem::path folder_;
  std::string body_;
  SilentGate* gate_;
  std::unique_ptr<HttpsServer> server_;
  int port_ = 0;
  int generation_ = 0;
  std::string error_;
};

}  // namespace pv::test
