// Clients that post a form over and over, each on one connection it keeps and from a loopback
// address of its own, for tests and benchmarks of what a flood of requests costs a server: a
// flood of requests, not of TLS handshakes.
#pragma once

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pv::test {

struct FloodAnswer {
  long status = 0;  // 0: no answer
  std::string body;
  std::string retryAfter;
  std::chrono::steady_clock::duration took{};
};

class FormFlood {
 public:
  // Starts `clients` threads; client i posts `body(i, n)` for its n-th request to `url` from
  // the address `from(i)`, waits `pause` after each answer, and hands every answer to `seen`
  // (called from the clients' threads).
  FormFlood(const std::string& url, int clients, std::function<std::string(int, int)> body,
            std::function<std::string(int)> from, std::chrono::milliseconds pause,
            std::function<void(const FloodAnswer&)> seen) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([=, this] {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return;
        FloodAnswer a;
        const std::string source = "host!" + from(i);
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
        for (int n = 0; !stop_; ++n) {
          const std::string fields = body(i, n);
          a = FloodAnswer{};
          curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, fields.c_str());
          const auto start = std::chrono::steady_clock::now();
          if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
          a.took = std::chrono::steady_clock::now() - start;
          seen(a);
          std::this_thread::sleep_for(pause);
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
      });
    }
  }
  FormFlood(const FormFlood&) = delete;
  FormFlood& operator=(const FormFlood&) = delete;
  ~FormFlood() { Stop(); }

  // Ends the flood once every client has its answer in hand.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  static size_t onBody(char* p, size_t size, size_t n, void* out) {
    static_cast<FloodAnswer*>(out)->body.append(p, size * n);
    return size * n;
  }
  static size_t onHeader(char* p, size_t size, size_t n, void* out) {
    std::string line(p, size * n);
    if (strncasecmp(line.c_str(), "retry-after:", 12) == 0) {
      const size_t start = line.find_first_not_of(' ', 12);
      const size_t end = line.find_last_not_of(" \r\n");
      if (start != std::string::npos && end >= start) static_cast<FloodAnswer*>(out)->retryAfter = line.substr(start, end - start + 1);
    }
    return size * n;
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace pv::test
