// A remote-write receiver from Debian for tests and benchmarks: Prometheus with its receiver or
// VictoriaMetrics, started on a loopback port over a temporary folder, and read back through
// its query API.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/client/https_client.h"
#include "common/testing/temp_folder.h"

extern char** environ;

namespace pv::test {

// A TCP port on 127.0.0.1 that was free at the time of the call.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One receiver process, stopped and its folder removed at the end.
class Receiver {
 public:
  enum Kind { kPrometheus, kVictoriaMetrics };
  Receiver(Kind kind, int port) : kind_(kind), port_(port) {}
  ~Receiver() { Stop(); }

  // Starts it (again, after Stop, over the same folder) and waits until it says it is ready (at
  // most 20 s).
  bool Start() {
    std::vector<std::string> args;
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    if (kind_ == kPrometheus) {
      std::ofstream(folder_.path() / "prometheus.yml") << "global: {}\n";
      args = {"prometheus", "--config.file=" + (folder_.path() / "prometheus.yml").string(),
              "--storage.tsdb.path=" + (folder_.path() / "data").string(), "--web.listen-address=" + listen,
              "--web.enable-remote-write-receiver", "--log.level=warn"};
    } else {
      args = {"victoria-metrics", "-storageDataPath=" + (folder_.path() / "data").string(), "-httpListenAddr=" + listen,
              "-search.latencyOffset=0s", "-loggerLevel=WARN"};
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string log = (folder_.path() / "log").string();
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawnp(&pid_, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return false;
    const std::string ready = kind_ == kPrometheus ? "/-/ready" : "/health";
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      if (Get(ready).status == 200) return true;
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  client::Answer Get(const std::string& path) const {
    client::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.limit = std::chrono::milliseconds(5000);
    return client::Call(r);
  }

  std::string WriteURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write"; }

  // Every stored sample of the series named `name`: (labels, [(ms, value)]), through the query
  // API's range selector over the last day.
  struct Series {
    std::map<std::string, std::string> labels;
    std::vector<std::pair<std::int64_t, double>> samples;
  };
  std::vector<Series> Query(const std::string& name) const {
    if (kind_ == kVictoriaMetrics) (void)Get("/internal/force_flush");
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    client::Answer a = Get("/api/v1/query?query=" + name + "%5B1d%5D&time=" + std::to_string(now + 60));
    std::vector<Series> out;
    rapidjson::Document d;
    if (a.status != 200 || d.Parse(a.body.c_str()).HasParseError() || !d.HasMember("data")) return out;
    for (const auto& r : d["data"]["result"].GetArray()) {
      Series s;
      for (const auto& m : r["metric"].GetObject()) s.labels[m.name.GetString()] = m.value.GetString();
      for (const auto& v : r["values"].GetArray())
        s.samples.emplace_back(std::llround(v[0].GetDouble() * 1000), std::stod(v[1].GetString()));
      out.push_back(std::move(s));
    }
    return out;
  }

  std::string Log() const {
    std::ifstream in(folder_.path() / "log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  int port_;
  TempFolder folder_{"pathvane-receiver-"};
  pid_t pid_ = -1;
};

}  // namespace pv::test
