// The table of logged-in sessions: lifetimes, ending, and its bound.
#include "server/context/session_table.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pv::server {
namespace {

using namespace std::chrono_literals;

const SessionClock::time_point kT0 = SessionClock::from_time_t(1800000000);

// A login of `user` whose right to a session is settled.
std::string open(SessionTable& table, const std::string& user, SessionClock::time_point now) {
  return table.Open(user, now, table.UserEpoch(user)).value();
}

TEST(SessionTable, IdleAndAbsoluteLifetimes) {
  SessionTable table;
  std::string id = open(table, "bob", kT0);
  EXPECT_EQ(id.size(), 43u);
  EXPECT_NE(open(table, "bob", kT0), id) << "every login a new identity";
  EXPECT_EQ(table.Check(id, kT0 + 1800s), "bob") << "30 minutes idle still counts";
  EXPECT_EQ(table.Check(id, kT0 + 1801s), std::nullopt);
  EXPECT_EQ(table.Check("", kT0), std::nullopt);
  EXPECT_EQ(table.Check(id + "x", kT0), std::nullopt);

  // Renewed every 25 minutes, it lives until 12 hours after its login and no longer.
  auto t = kT0;
  while (t + 25min <= kT0 + 12h) {
    t += 25min;
    ASSERT_EQ(table.Renew(id, t), "bob") << (t - kT0) / 1min << " min";
  }
  EXPECT_EQ(table.Check(id, kT0 + 12h), "bob");
  EXPECT_EQ(table.Renew(id, kT0 + 12h + 1s), std::nullopt);
  EXPECT_EQ(table.Check(id, t), std::nullopt) << "a session found dead by Renew is gone";

  // A clock set back does not revive or extend anything.
  std::string other = open(table, "amy", kT0);
  ASSERT_EQ(table.Renew(other, kT0 + 20min), "amy");
  ASSERT_EQ(table.Renew(other, kT0), "amy");
  EXPECT_EQ(table.Check(other, kT0 + 20min + 1801s), std::nullopt);
}

TEST(SessionTable, EndAndEndUser) {
  SessionTable table;
  std::string a1 = open(table, "amy", kT0), a2 = open(table, "amy", kT0), b = open(table, "bob", kT0);
  table.End(a1);
  table.End("unknown");
  EXPECT_EQ(table.Check(a1, kT0), std::nullopt);
  EXPECT_EQ(table.Check(a2, kT0), "amy");
  EXPECT_EQ(table.EndUser("amy"), 1u);
  EXPECT_EQ(table.EndUser("amy"), 0u);
  EXPECT_EQ(table.Check(a2, kT0), std::nullopt);
  EXPECT_EQ(table.Check(b, kT0), "bob");
  EXPECT_EQ(table.Size(), 1u);

  // A login whose password check began before bob was deleted or reset opens nothing.
  const std::uint64_t before = table.UserEpoch("bob");
  EXPECT_EQ(table.EndUser("bob"), 1u);
  EXPECT_EQ(table.Open("bob", kT0, before), std::nullopt);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_TRUE(table.Open("bob", kT0, table.UserEpoch("bob")));
  EXPECT_EQ(table.UserEpoch("nobody"), 0u);
}

TEST(SessionTable, FullTableDropsEndedThenLeastRecentlyUsed) {
  SessionTable table(SessionLimits{.idle = 1800s, .absolute = 12h, .capacity = 3});
  std::string stale = open(table, "a", kT0);
  std::string b = open(table, "b", kT0 + 20min);
  std::string c = open(table, "c", kT0 + 20min);
  // At 31 minutes "a" has been idle too long: it makes room, the others stay.
  std::string d = open(table, "d", kT0 + 31min);
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_EQ(table.Check(b, kT0 + 31min), "b");
  EXPECT_EQ(table.Check(stale, kT0), std::nullopt);
  // All live: the one used longest ago goes.
  ASSERT_EQ(table.Renew(b, kT0 + 32min), "b");
  std::string e = open(table, "e", kT0 + 33min);
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_EQ(table.Check(c, kT0 + 33min), std::nullopt);
  for (const std::string& id : {b, d, e}) EXPECT_TRUE(table.Check(id, kT0 + 33min)) << id;
}

TEST(SessionTable, ConcurrentUse) {
  SessionTable table(SessionLimits{.idle = 1800s, .absolute = 12h, .capacity = 64});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&table, i] {
      const std::string user = "user" + std::to_string(i % 2);
      for (int n = 0; n < 500; ++n) {
        // Another thread's EndUser may void this login between the two calls.
        std::optional<std::string> id = table.Open(user, kT0, table.UserEpoch(user));
        if (!id) continue;
        (void)table.Renew(*id, kT0 + 1s);
        (void)table.Check(*id, kT0 + 2s);
        if (n % 7 == 0) table.EndUser(user);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(table.Size(), 64u);
}

}  // namespace
}  // namespace pv::server
