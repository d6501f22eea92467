// Streams a chunked answer over TLS on 127.0.0.1 for N seconds and reads it with libcurl, in one
// process, to measure the frame's streaming throughput. Prints bytes/s and the TLS used.
// With --url it reads that address instead (for instance a reference server's large file) with
// the same client for N seconds, so the two figures compare like with like.
//   frame_stream_bench [seconds=5] [tls12] [--url URL]
#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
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
#include "common/http/https_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 1024;
constexpr int kBlocksPerWrite = 64;

// CPU time of the calling thread, so the cost per byte of each side shows through a noisy machine.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Download {
  CURL* curl = nullptr;
  std::uint64_t bytes = 0;
  std::string tls;  // version and cipher, read while the connection is open
  Clock::time_point first{}, last{}, stopAt{};
  bool firstSeen = false, stopped = false;
};

std::size_t onData(char*, std::size_t size, std::size_t n, void* arg) {
  auto* d = static_cast<Download*>(arg);
  Clock::time_point now = Clock::now();
  if (!d->firstSeen) {
    d->firstSeen = true;
    d->first = now;
  }
  d->bytes += size * n;
  d->last = now;
  if (d->tls.empty()) {
    const curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(d->curl, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals) {
      SSL* ssl = static_cast<SSL*>(info->internals);
      d->tls = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
    }
  }
  if (d->stopAt != Clock::time_point{} && now >= d->stopAt) {
    d->stopped = true;
    return 0;  // ends the transfer: a reference file is longer than the measuring time
  }
  return size * n;
}

// Reads url with the client the agent's speed test uses; for `limit` seconds when limit > 0.
// serverCpu, when given, is read after the transfer: the serving thread's CPU seconds.
int measure(const std::string& url, int limit, bool tls12, const std::atomic<double>* serverCpu = nullptr) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Download d;
  d.curl = curl_easy_init();
  curl_easy_setopt(d.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(d.curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(d.curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(d.curl, CURLOPT_PROXY, "");
  curl_easy_setopt(d.curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(d.curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(d.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(d.curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(d.curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(d.curl, CURLOPT_WRITEDATA, &d);
  if (tls12)
    curl_easy_setopt(d.curl, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  if (limit > 0) d.stopAt = Clock::now() + std::chrono::seconds(limit);
  double cpu0 = threadCpuSeconds();
  CURLcode rc = curl_easy_perform(d.curl);
  double clientCpu = threadCpuSeconds() - cpu0;
  curl_easy_cleanup(d.curl);
  if (rc != CURLE_OK && !(d.stopped && rc == CURLE_WRITE_ERROR)) {
    std::fprintf(stderr, "download: %s\n", curl_easy_strerror(rc));
    return 1;
  }
  // Throughput over the body only: from the first byte to the last.
  double secs = std::chrono::duration<double>(d.last - d.first).count();
  double rate = secs > 0 ? static_cast<double>(d.bytes) / secs : 0;
  std::printf("tls: %s\n", d.tls.c_str());
  std::printf("bytes: %llu in %.3f s\n", static_cast<unsigned long long>(d.bytes), secs);
  std::printf("throughput: %.1f MB/s (%.2f Gbit/s)\n", rate / 1e6, rate * 8 / 1e9);
  double kib = static_cast<double>(d.bytes) / 1024;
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

  // The test data stream: one random block, repeated, handed to TLS 64 blocks at a time.
  unsigned char block[kBlock];
  RAND_bytes(block, sizeof block);
  std::string payload;
  for (int i = 0; i < kBlocksPerWrite; ++i) payload.append(reinterpret_cast<char*>(block), kBlock);
  // The serving thread's CPU seconds over the handler; the handler's end is seen by the client
  // only after the last chunk, so the figure is complete when the transfer returns.
  std::atomic<double> serverCpu{0};
  auto handler = [&](pv::http::ResponseWriter& w, pv::http::Request&) {
    double cpu0 = threadCpuSeconds();
    w.header().set("Content-Type", "application/octet-stream");
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end)
      if (!w.write(payload)) break;
    serverCpu = threadCpuSeconds() - cpu0;
  };
  auto server = pv::HttpsServer::Start(settings, handler);
  std::filesystem::remove_all(dir);
  if (!server.ok()) {
    std::fprintf(stderr, "start: %s\n", server.message().c_str());
    return 1;
  }
  int rc = measure("https://127.0.0.1:" + std::to_string((*server)->port()) + "/stream", 0, tls12, &serverCpu);
  (*server)->Stop();
  return rc;
}
