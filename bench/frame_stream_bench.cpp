// Streams the test data over TLS on 127.0.0.1 for N seconds and reads it with libcurl, in one
// process, to measure the frame's streaming throughput. Prints bytes/s and the TLS used.
// With --url it reads that address instead (for instance a reference server's large file) with
// the same client for N seconds, so the two figures compare like with like.
//   frame_stream_bench [seconds=5] [tls12] [--url URL]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/secrets/certs.h"
#include "common/client/https_client.h"
#include "common/http/https_server.h"
#include "common/http/test_data.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread, so the cost per byte of each side shows through a noisy machine.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads url with the client the agent's speed test uses; for `limit` seconds when limit > 0.
// serverCpu, when given, is read after the transfer: the serving thread's CPU seconds.
int measure(const std::string& url, int limit, bool tls12, const std::atomic<double>* serverCpu = nullptr) {
  pv::client::Request request;
  request.url = url;
  request.limit = std::chrono::hours(24);
  request.keepBody = false;
  request.tls12Only = tls12;
  if (limit > 0) request.stopAt = Clock::now() + std::chrono::seconds(limit);
  double cpu0 = threadCpuSeconds();
  pv::client::Answer a = pv::client::Call(request);
  double clientCpu = threadCpuSeconds() - cpu0;
  if (!a.ok()) {
    std::fprintf(stderr, "download: %s\n", a.error.c_str());
    return 1;
  }
  // Throughput over the body only: from the first byte to the last.
  double secs = std::chrono::duration<double>(a.lastByteAfter - a.firstByteAfter).count();
  double rate = secs > 0 ? static_cast<double>(a.bytes) / secs : 0;
  std::printf("tls: %s\n", a.tls.c_str());
  std::printf("bytes: %llu in %.3f s\n", static_cast<unsigned long long>(a.bytes), secs);
  std::printf("throughput: %.1f MB/s (%.2f Gbit/s)\n", rate / 1e6, rate * 8 / 1e9);
  double kib = static_cast<double>(a.bytes) / 1024;
  if (kib > 0) {
    std::printf("client cpu: %.0f ns/KiB (%.0f%% of a core)\n", clientCpu * 1e9 / kib, 100 * clientCpu / secs);
    if (serverCpu)
      std::printf("server cpu: %.0f ns/KiB (%.0f%% of a core)\n", serverCpu->load() * 1e9 / kib,
                  100 * serverCpu->load() / secs);
  }
  std::printf("bytes_per_second=%.0f\n", rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  bool tls12 = false;
  std::string url;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "tls12") == 0) tls12 = true;
    else if (std::strcmp(argv[i], "tls13") == 0) tls12 = false;
    else if (std::strcmp(argv[i], "--url") == 0 && i + 1 < argc) url = argv[++i];
    else seconds = std::atoi(argv[i]);
  }
  if (seconds < 1) seconds = 5;
  if (!url.empty()) return measure(url, seconds, tls12);

  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pv_frame_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  pv::ServerSettings settings;
  settings.port = 0;
  settings.bindAddress = "127.0.0.1";
  settings.certFile = (dir / "cert.pem").string();
  settings.keyFile = (dir / "key.pem").string();
  settings.writeTimeout = std::chrono::seconds(seconds + 10);
  if (pv::Status s = pv::certs::Generate(settings.certFile, settings.keyFile, "127.0.0.1"); !s.ok()) {
    std::fprintf(stderr, "certificate: %s\n", s.message().c_str());
    return 1;
  }

  // The serving thread's CPU seconds over the handler; the handler's end is seen by the client
  // only after the last chunk, so the figure is complete when the transfer returns.
  std::atomic<double> serverCpu{0};
  auto handler = [&](pv::http::ResponseWriter& w, pv::http::Request& r) {
    double cpu0 = threadCpuSeconds();
    pv::TestData(w, r);
    serverCpu = threadCpuSeconds() - cpu0;
  };
  auto server = pv::HttpsServer::Start(settings, handler);
  std::filesystem::remove_all(dir);
  if (!server.ok()) {
    std::fprintf(stderr, "start: %s\n", server.message().c_str());
    return 1;
  }
  int rc = measure("https://127.0.0.1:" + std::to_string((*server)->port()) +
                       "/rest/v1/testdata?seconds=" + std::to_string(seconds), 0, tls12, &serverCpu);
  (*server)->Stop();
  return rc;
}
