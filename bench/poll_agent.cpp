// Stands in for many fetching agents at once: serves HTTPS on a number of loopback ports and
// answers every speed result request, GET /rest/v1/speed/<reference>, with the agent's record of
// a test still running ("pending", no results), and writes the arrival of each such request to a
// file, for the job processor benchmark.
//
//   poll_agent COUNT TOKEN ARRIVALS     in a folder of its own (it makes cert.pem and key.pem
//                                       there): prints the COUNT ports on one line, then serves
//                                       until SIGINT or SIGTERM
//
// Each line of ARRIVALS is "<seconds since the epoch, to the microsecond> <port> <reference>
// <1 when the bearer token was TOKEN, else 0>", written when the request arrives. A request
// with another token is refused with 401, as an agent refuses it.
#include <signal.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/https_server.h"
#include "common/secrets/certs.h"

namespace {

constexpr std::string_view kSpeedPath = "/rest/v1/speed/";

// A reference is echoed in the answer only when it is plain UUID text, so the JSON stays valid
// whatever the path held.
bool plainReference(std::string_view ref) {
  if (ref.empty() || ref.size() > 64) return false;
  for (char c : ref)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  return true;
}

double epochSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc == 4 ? std::atoi(argv[1]) : 0;
  if (count <= 0) {
    std::fprintf(stderr, "usage: poll_agent COUNT TOKEN ARRIVALS\n");
    return 2;
  }
  const std::string bearer = std::string("Bearer ") + argv[2];
  std::FILE* arrivals = std::fopen(argv[3], "a");
  if (arrivals == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  if (auto made = pv::certs::Generate("cert.pem", "key.pem", "127.0.0.1"); !made.ok()) {
    std::fprintf(stderr, "poll_agent: certificate: %s\n", made.message().c_str());
    return 1;
  }
  // Signals are taken by sigwait below; block them before any server thread starts, so that
  // every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::mutex arrivalsMutex;
  std::vector<std::unique_ptr<pv::HttpsServer>> servers;
  for (int i = 0; i < count; ++i) {
    auto port = std::make_shared<std::uint16_t>(0);
    pv::ServerSettings settings;
    settings.port = 0;
    settings.bindAddress = "127.0.0.1";
    auto server = pv::HttpsServer::Start(settings, [&, port](pv::http::ResponseWriter& w, pv::http::Request& r) {
      std::string_view path = r.path;
      if (r.method != "GET" || path.substr(0, kSpeedPath.size()) != kSpeedPath) {
        w.writeHeader(404);
        w.write("404 page not found\n");
        return;
      }
      const std::string_view ref = path.substr(kSpeedPath.size());
      const bool authorized = r.headers.get("Authorization") == bearer;
      {
        std::lock_guard lock(arrivalsMutex);
        std::fprintf(arrivals, "%.6f %u %.*s %d\n", epochSeconds(), unsigned(*port), int(ref.size()), ref.data(),
                     authorized ? 1 : 0);
        std::fflush(arrivals);
      }
      if (!authorized) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(401);
        w.write("Unauthorized\n");
        return;
      }
      w.header().set("Content-Type", "application/json; charset=UTF-8");
      w.write("{\"uri\":\"\",\"state\":\"pending\",\"uuid\":\"" + std::string(plainReference(ref) ? ref : "") +
              "\",\"AuthToken\":\"\",\"Data\":null}\n");
    });
    if (!server.ok()) {
      std::fprintf(stderr, "poll_agent: %s\n", server.message().c_str());
      return 1;
    }
    *port = (*server)->port();
    std::printf("%s%u", i ? " " : "", unsigned(*port));
    servers.push_back(std::move(*server));
  }
  std::printf("\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  for (auto& s : servers) s->Stop();
  std::fclose(arrivals);
  return 0;
}
