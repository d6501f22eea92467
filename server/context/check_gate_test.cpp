// The gate of password checks: its bound, its short wait, and who it turns away at once.
#include "server/context/check_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pv::server {
namespace {

using namespace std::chrono_literals;

void waitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

TEST(CheckGate, NeverRunsMoreThanItsSlots) {
  CheckGate gate(4, 64, 1);
  std::atomic<int> inside{0}, peak{0}, ran{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 48; ++i) {
    threads.emplace_back([&, i] {
      CheckGate::Slot slot = gate.Enter("client" + std::to_string(i), 1h);
      ASSERT_TRUE(slot);
      const int n = ++inside;
      for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
      }
      std::this_thread::sleep_for(2ms);  // a slow check
      --inside;
      ++ran;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran, 48);
  EXPECT_LE(peak, 4);
  EXPECT_GT(peak, 1) << "checks run side by side";
  EXPECT_EQ(gate.Inside(), 0u);
}

TEST(CheckGate, AFullGateTurnsAwayOnceItsWaitersAreTaken) {
  CheckGate gate(2, 2, 1);
  CheckGate::Slot a = gate.Enter("a", 0s), b = gate.Enter("b", 0s);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate.Enter("c", 0s)) << "no wait asked: turned away at once";
  std::atomic<int> got{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      if (gate.Enter("waiter" + std::to_string(i), 1h)) ++got;
    });
  }
  waitUntil([&] { return gate.Waiting() == 2; });
  // Both waiting places are taken: a third caller is turned away without waiting (were it
  // queued, it would wait the hour, as no slot frees until it returns).
  EXPECT_FALSE(gate.Enter("c", 1h));
  EXPECT_EQ(gate.Inside(), 2u);
  { CheckGate::Slot gone = std::move(a); }  // frees a slot: one waiter takes it
  { CheckGate::Slot gone = std::move(b); }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got, 2);
  EXPECT_EQ(gate.Inside(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(CheckGate, AWaitThatRunsOutIsRefused) {
  CheckGate gate(1, 4, 1);
  CheckGate::Slot held = gate.Enter("a", 0s);
  ASSERT_TRUE(held);
  EXPECT_FALSE(gate.Enter("b", 20ms));
  EXPECT_EQ(gate.Waiting(), 0u);
  EXPECT_EQ(gate.Inside(), 1u);
}

TEST(CheckGate, OneKeyHoldsNoMoreThanItsShare) {
  CheckGate gate(8, 8, 2);
  CheckGate::Slot a1 = gate.Enter("a", 0s), a2 = gate.Enter("a", 0s);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(gate.Enter("a", 1h)) << "slots are free, but not for this key; nor does it wait";
  CheckGate::Slot b = gate.Enter("b", 0s);
  EXPECT_TRUE(b);
  { CheckGate::Slot gone = std::move(a1); }
  CheckGate::Slot again = gate.Enter("a", 0s);
  EXPECT_TRUE(again);
  // Waiting places count too: with the slots full, "c" waits once and is turned away the second time.
  CheckGate full(1, 4, 2);
  CheckGate::Slot c = full.Enter("c", 0s);
  std::thread waiter([&] { EXPECT_TRUE(full.Enter("c", 1h)); });
  waitUntil([&] { return full.Waiting() == 1; });
  EXPECT_FALSE(full.Enter("c", 1h));
  { CheckGate::Slot gone = std::move(c); }
  waiter.join();
}

TEST(CheckGate, ZeroSlotsMeansOne) {
  CheckGate gate(0, 0, 0);
  EXPECT_EQ(gate.Slots(), 1u);
  CheckGate::Slot one = gate.Enter("a", 0s);
  EXPECT_TRUE(one);
  EXPECT_FALSE(gate.Enter("b", 0s));
}

}  // namespace
}  // namespace pv::server
