// End-to-end: the real server under a flood of wrong passwords from one loopback address while
// the administrator logs in from another, with the shipped pages.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "common/client/https_client.h"
#include "common/testing/form_flood.h"
#include "tests/server_process.h"

namespace pv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Posts the login form as `user` from the loopback address `from`.
client::Answer postLogin(const AgentProcess& server, const std::string& from, const std::string& user,
                         const std::string& password) {
  return client::Call({.method = "POST",
                       .url = server.url("/login"),
                       .body = "username=" + user + "&password=" + password,
                       .headers = {"Content-Type: application/x-www-form-urlencoded"},
                       .limit = 60s,
                       .localAddress = from});
}

TEST(LoginFlood, TheAdministratorGetsInWithinSecondsDuringAFloodFromAnotherAddress) {
  TempFolder dir;
  fs::copy(PATHVANE_PAGES_DIR, dir.path() / "pages");
  Server server(dir.path());
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // The administrator's login alone first: on a machine shared with other work, the flood's
  // figure is judged against it.
  const auto aloneStart = Clock::now();
  ASSERT_EQ(postLogin(server, "127.0.0.1", "admin", kAdminPassword).status, 302);
  const auto alone = Clock::now() - aloneStart;

  // 128 clients at once, each posting wrong passwords for "admin" from 127.0.0.2 on a connection
  // of its own, again 250 ms after each answer: a flood of password attempts. Without the pause
  // the answers held back cost so little that the clients turn it into a flood of cheap requests
  // (10,000 a second here), which starves any one request of processor time whatever it is; the
  // caps on connections per address are the answer to that one.
  std::mutex mu;
  std::map<long, int> statuses;  // answers of the flood by status; 0: none
  std::string heldBackPage, retryAfter;
  FormFlood flood(
      server.url("/login"), 128, [](int i, int n) { return "username=admin&password=wrong-" + std::to_string(i) + "-" + std::to_string(n); },
      [](int) { return std::string("127.0.0.2"); }, 250ms,
      [&](const FloodAnswer& a) {
        std::lock_guard lock(mu);
        ++statuses[a.status];
        if ((a.status == 429 || a.status == 503) && heldBackPage.empty()) {
          heldBackPage = a.body;
          retryAfter = a.retryAfter;
        }
      });
  auto answered = [&](long status) {
    std::lock_guard lock(mu);
    return statuses[status];
  };
  // The flood is held back once its address has its two checks in flight (503) or its window (429).
  for (auto until = Clock::now() + 30s; answered(429) + answered(503) == 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }

  // The administrator, as a person at a browser would: a busy answer is tried again after its
  // Retry-After, no answer at once.
  const auto start = Clock::now();
  client::Answer admin;
  int tries = 0;
  do {
    if (tries++ > 0 && admin.status == 503) {
      std::this_thread::sleep_for(std::chrono::seconds(std::stoi(admin.headers["retry-after"])));
    }
    admin = postLogin(server, "127.0.0.1", "admin", kAdminPassword);
  } while ((admin.status == 503 || admin.status == 0) && Clock::now() - start < 60s);
  const auto took = Clock::now() - start;
  flood.Stop();

  EXPECT_EQ(admin.status, 302) << admin.error << admin.body;
  EXPECT_EQ(admin.headers["location"], "/");
  EXPECT_LT(took, 10s + 3 * alone) << "the administrator's login took " << std::chrono::duration<double>(took).count()
                                    << " s in " << tries << " tries, alone "
                                    << std::chrono::duration<double>(alone).count() << " s";
  EXPECT_NE(heldBackPage.find("Please try again in"), std::string::npos) << heldBackPage;
  EXPECT_NE(heldBackPage.find("name=\"password\""), std::string::npos) << "the login form is shown again";
  EXPECT_GE(std::stoi(retryAfter.empty() ? "0" : retryAfter), 1);
  // Only the attempts before the address's window opened were compared (answered 200): the
  // gate's slots and waiters, plus the failures allowed before the first window.
  std::lock_guard lock(mu);
  EXPECT_GT(statuses[429] + statuses[503], 0);
  EXPECT_LE(statuses[200], static_cast<int>(2 * std::thread::hardware_concurrency() + 5));
  std::string seen;
  for (const auto& [status, count] : statuses) seen += " " + std::to_string(status) + ":" + std::to_string(count);
  RecordProperty("flood_answers", seen);
  std::cout << "flood answers by status:" << seen << "; administrator in after "
            << std::chrono::duration<double>(took).count() << " s, " << tries << " tries (alone "
            << std::chrono::duration<double>(alone).count() << " s)\n";
}

}  // namespace
}  // namespace pv::test
