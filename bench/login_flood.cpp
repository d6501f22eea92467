// login_flood: against a running server, the time of a wrong password for a known and for an
// unknown user name (login form and Basic credentials), the administrator's login alone, and
// the administrator's login during a flood of wrong passwords. Needs no root: every client
// speaks from its own 127.0.0.N address, so that the server's back-off by address is seen as a
// real flood from elsewhere would see it.
//
//   login_flood URL ADMIN_PASSWORD [CLIENTS] [one|many] [PAUSE_MS]
//
// CLIENTS (128) post wrong passwords for "admin" at once, each again PAUSE_MS (0) after its answer;
// "one" (default) sends them all from 127.0.0.2, "many" each from its own 127.0.1.N. After two
// seconds of flood the administrator logs in from 127.0.0.1 as a person would: an answer 503 or
// none is tried again (after its Retry-After, else at once), for at most 90 s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/median_time.h"
#include "common/base/base64.h"
#include "common/client/https_client.h"

using namespace pv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string base;  // "https://127.0.0.1:PORT"

client::Answer postLogin(const std::string& from, const std::string& user, const std::string& password) {
  return client::Call({.method = "POST",
                       .url = base + "/login",
                       .body = "username=" + user + "&password=" + password,
                       .headers = {"Content-Type: application/x-www-form-urlencoded"},
                       .limit = 120s,
                       .localAddress = from});
}

client::Answer getWithBasic(const std::string& from, const std::string& user, const std::string& password) {
  return client::Call({.url = base + "/jobs",
                       .headers = {"Authorization: Basic " + Base64Encode(user + ":" + password)},
                       .limit = 120s,
                       .localAddress = from});
}

// A fresh address for each measured attempt, so that no back-off window of an earlier one applies.
std::string freshAddress() {
  static int n = 0;
  ++n;
  return "127.0.2." + std::to_string(n % 250 + 1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void wrongPasswordTimes() {
  std::printf("wrong password, median of 5 (each from a fresh address):\n");
  for (const char* kind : {"form", "basic"}) {
    for (const char* name : {"admin", "nosuchuser"}) {
      long status = 0;
      double t = bench::MedianSeconds(5, [&] {
        auto a = std::string(kind) == "form" ? postLogin(freshAddress(), name, "wrong-password")
                                             : getWithBasic(freshAddress(), name, "wrong-password");
        status = a.status;
      });
      std::printf("  %-5s %-10s %.3f s (answer %ld)\n", kind, name, t, status);
    }
  }
}

// Logs in as admin from 127.0.0.1 until let in; prints when the first answer came and when it got in.
void adminLogin(const std::string& password, const char* label) {
  const auto start = Clock::now();
  std::string seen;
  double first = -1;
  bool in = false;
  while (Clock::now() - start < 90s) {
    client::Answer a = postLogin("127.0.0.1", "admin", password);
    if (first < 0) first = seconds(Clock::now() - start);
    seen += (seen.empty() ? "" : ",") + std::to_string(a.status);
    if (a.status == 302) {
      in = true;
      break;
    }
    if (a.status != 503 && a.status != 0) break;  // a refusal that trying again does not mend
    auto retry = a.headers.find("retry-after");
    if (retry != a.headers.end()) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(retry->second.c_str())));
  }
  if (in) {
    std::printf("%s: first answer after %.2f s, logged in after %.2f s (answers %s)\n", label, first,
                seconds(Clock::now() - start), seen.c_str());
  } else {
    std::printf("%s: first answer after %.2f s, NOT logged in after %.2f s (answers %s)\n", label, first,
                seconds(Clock::now() - start), seen.c_str());
  }
}

void flood(const std::string& password, int clients, bool many, int pauseMs) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<long, int> statuses;
  std::vector<double> times;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const std::string from = many ? "127.0.1." + std::to_string(i % 250 + 1) : "127.0.0.2";
      for (int n = 0; !stop; ++n) {
        const auto t0 = Clock::now();
        client::Answer a = postLogin(from, "admin", "wrong-" + std::to_string(i) + "-" + std::to_string(n));
        {
          std::lock_guard lock(mu);
          ++statuses[a.status];
          times.push_back(seconds(Clock::now() - t0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      }
    });
  }
  std::this_thread::sleep_for(2s);
  char label[128];
  std::snprintf(label, sizeof label, "administrator during a flood of %d clients from %s, %d ms between attempts",
                clients, many ? "as many addresses" : "one address", pauseMs);
  adminLogin(password, label);
  stop = true;
  for (auto& t : threads) t.join();
  std::sort(times.begin(), times.end());
  std::printf("  the flood's answers by status (0: none):");
  for (const auto& [status, count] : statuses) std::printf(" %ld:%d", status, count);
  if (!times.empty()) {
    std::printf("; answer time median %.3f s, p95 %.3f s, max %.3f s", times[times.size() / 2],
                times[times.size() * 95 / 100], times.back());
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: login_flood URL ADMIN_PASSWORD [CLIENTS] [one|many] [PAUSE_MS]\n");
    return 2;
  }
  base = argv[1];
  const std::string password = argv[2];
  const int clients = argc > 3 ? std::max(1, std::atoi(argv[3])) : 128;
  const bool many = argc > 4 && std::string(argv[4]) == "many";
  const int pauseMs = argc > 5 ? std::max(0, std::atoi(argv[5])) : 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  wrongPasswordTimes();
  adminLogin(password, "administrator alone");
  flood(password, clients, many, pauseMs);
  return 0;
}
