// Requests per second of a logged-in browser through the server's access control, in one
// process: the guard alone around an empty handler, and the whole user list page rendered from
// the shipped templates. The browser logs in through the login page, so the same program
// measures any build of the server, with or without a session table behind the cookie.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/median_time.h"
#include "common/base/process_log.h"
#include "common/secrets/basicauth.h"
#include "common/testing/temp_folder.h"
#include "server/testing/server_test_kit.h"
#include "server/web/access_control.h"
#include "server/web/login.h"
#include "server/web/page_render.h"
#include "server/web/user_admin.h"

namespace fs = std::filesystem;
using namespace pv::server;

namespace {

constexpr int kRounds = 5;
constexpr auto kRoundTime = std::chrono::milliseconds(1000);

// The median over kRounds of requests per second, `threads` at once each sending `cookie`
// through `h` for kRoundTime; `refused` counts answers other than 200.
double rate(const pv::http::Handler& h, const std::string& cookie, int threads, std::atomic<long>& refused) {
  std::vector<double> rates;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          pv::http::Request r = pv::test::FormRequest("GET", "/useradmin");
          r.headers.set("Cookie", cookie);
          pv::http::ResponseRecorder w;
          h(w, r);
          if (w.status != 200) refused.fetch_add(1);
          done.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    std::this_thread::sleep_for(kRoundTime);
    stop = true;
    for (auto& t : pool) t.join();
    rates.push_back(done / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

}  // namespace

int main() {
  const fs::path root = pv::test::MakeTempFolder("pv-session-bench-");
  fs::copy(fs::path(__FILE__).parent_path().parent_path() / "pages", root / "pages", fs::copy_options::recursive);
  fs::current_path(root);
  pv::SetLogSinkForTest([](std::string_view) {});  // one log line per request is not what is measured
  RegisterTemplateModifiers();

  ServerContext ctx;
  ctx.sessionKey = std::string(16, 'k');
  Configuration cfg;
  cfg.Users = {pv::User{"admin", "{HASH}" + pv::HashPassword("pw", 4).value()}};
  ctx.config.Install(cfg, "", ConfigFileState::kRead);

  pv::http::ResponseRecorder in;
  pv::http::Request form = pv::test::FormRequest("POST", "/login", "username=admin&password=pw");
  login(ctx, in, form);
  const std::string set = in.sentHeaders.get("Set-Cookie");
  const std::string cookie = set.substr(0, set.find(';'));
  if (in.status != 302 || cookie.empty()) {
    std::fprintf(stderr, "login failed: %d\n", in.status);
    return 1;
  }

  auto empty = basicAuthMiddleware(ctx, [](pv::http::ResponseWriter& w, pv::http::Request&) { w.writeHeader(200); });
  auto page = basicAuthMiddleware(ctx, [&ctx](pv::http::ResponseWriter& w, pv::http::Request& r) { listUsers(ctx, w, r); });
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  std::printf("logged-in requests per second, median of %d rounds of %lld ms\n", kRounds,
              static_cast<long long>(kRoundTime.count()));
  for (int threads : {1, 8}) {
    std::atomic<long> refused{0};
    const double guard = rate(empty, cookie, threads, refused);
    const double list = rate(page, cookie, threads, refused);
    std::printf("%2d thread%s (of %d cores): access control alone %9.0f/s   user list page %8.0f/s   refused %ld\n",
                threads, threads == 1 ? " " : "s", cores, guard, list, refused.load());
  }
  fs::current_path("/");
  fs::remove_all(root);
  return 0;
}
