// Streams a chunked answer over TLS on 127.0.0.1 for N seconds and reads it with libcurl, in one
// process, to measure the frame's streaming throughput. Prints bytes/s and the TLS used.
//   frame_stream_bench [seconds=5] [tls12]
#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/certs.h"
#include "common/https_server.h"

namespace {

constexpr std::size_t kBlock = 1024;
constexpr int kBlocksPerWrite = 64;

struct Download {
  CURL* curl = nullptr;
  std::uint64_t bytes = 0;
  std::string tls;  // version and cipher, read while the connection is open
};

std::size_t onData(char*, std::size_t size, std::size_t n, void* arg) {
  auto* d = static_cast<Download*>(arg);
  d->bytes += size * n;
  if (d->tls.empty()) {
    const curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(d->curl, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals) {
      SSL* ssl = static_cast<SSL*>(info->internals);
      d->tls = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
    }
  }
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds < 1) seconds = 5;
  bool tls12 = argc > 2 && std::strcmp(argv[2], "tls12") == 0;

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
  auto handler = [&](pv::http::ResponseWriter& w, pv::http::Request&) {
    w.header().set("Content-Type", "application/octet-stream");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end)
      if (!w.write(payload)) return;
  };
  auto server = pv::HttpsServer::Start(settings, handler);
  std::filesystem::remove_all(dir);
  if (!server.ok()) {
    std::fprintf(stderr, "start: %s\n", server.message().c_str());
    return 1;
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  Download d;
  d.curl = curl_easy_init();
  std::string url = "https://127.0.0.1:" + std::to_string((*server)->port()) + "/stream";
  curl_easy_setopt(d.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(d.curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(d.curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(d.curl, CURLOPT_PROXY, "");
  curl_easy_setopt(d.curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(d.curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(d.curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(d.curl, CURLOPT_WRITEDATA, &d);
  if (tls12) curl_easy_setopt(d.curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  CURLcode rc = curl_easy_perform(d.curl);
  curl_off_t startUs = 0, totalUs = 0;
  curl_easy_getinfo(d.curl, CURLINFO_STARTTRANSFER_TIME_T, &startUs);
  curl_easy_getinfo(d.curl, CURLINFO_TOTAL_TIME_T, &totalUs);
  curl_easy_cleanup(d.curl);
  (*server)->Stop();
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "download: %s\n", curl_easy_strerror(rc));
    return 1;
  }
  // Throughput over the body only: from the first byte to the end.
  double secs = static_cast<double>(totalUs - startUs) / 1e6;
  double rate = secs > 0 ? static_cast<double>(d.bytes) / secs : 0;
  std::printf("tls: %s\n", d.tls.c_str());
  std::printf("bytes: %llu in %.3f s\n", static_cast<unsigned long long>(d.bytes), secs);
  std::printf("throughput: %.1f MB/s (%.2f Gbit/s)\n", rate / 1e6, rate * 8 / 1e9);
  std::printf("bytes_per_second=%.0f\n", rate);
  return 0;
}
