// Password checks: one comparison for known and unknown names alike, the back-off by address
// and by name (on the context's clock), the gate's refusals, and the held-back answers.
#include "server/web/credential_check.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/testing/password_check_kit.h"

namespace pv::server {
namespace {

using namespace std::chrono_literals;
using Outcome = CredentialOutcome;

// A context with users "admin"/"pw" and "plain" (whose password was never hashed), a dummy hash,
// a counting comparison and a clock of its own.
class CredentialCheckTest : public ::testing::Test {
 protected:
  explicit CredentialCheckTest(PasswordCheckSettings s = {}) : ctx_(withChecks(s)) {
    Configuration cfg;
    adminHash_ = HashPassword("pw", 4).value();
    cfg.Users = {User{"admin", "{HASH}" + adminHash_}, User{"plain", "pw"}};
    ctx_.config.Install(cfg, "", ConfigFileState::kRead);
    ctx_.passwordChecks.dummyHash = HashPassword("never", 4).value();
    ctx_.now = [this] { return clock_; };
    compare_.Install(ctx_);
  }
  static ContextSettings withChecks(PasswordCheckSettings s) {
    ContextSettings settings;
    settings.passwordChecks = s;
    return settings;
  }
  CredentialCheck check(const std::string& address, const std::string& name, const std::string& password) {
    return CheckCredentials(ctx_, address, name, password);
  }

  std::chrono::system_clock::time_point clock_ = std::chrono::system_clock::now();
  ServerContext ctx_;
  test::CountingCompare compare_;
  std::string adminHash_;
};

TEST(ClientKey, TheAddressWithoutPortAndIPv6ByNetwork) {
  struct Case {
    const char* remote;
    const char* key;
  } cases[] = {
      {"127.0.0.1:50000", "127.0.0.1"},
      {"192.0.2.7:1", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::1]:443", "2001:db8:1:2::/64"},
      {"[::1]:8443", "::/64"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientKey(c.remote), c.key) << c.remote;
}

TEST_F(CredentialCheckTest, OneComparisonWhetherTheNameExistsOrNot) {
  const std::string& dummy = ctx_.passwordChecks.dummyHash;
  struct Case {
    const char* name;
    const char* password;
    bool accepted;
    const std::string& compared;
  } cases[] = {
      {"admin", "pw", true, adminHash_},
      {"admin", "wrong", false, adminHash_},
      {"Admin", "pw", false, dummy},
      {"nobody", "pw", false, dummy},
      {"", "", false, dummy},
      {"plain", "pw", false, dummy},  // a clear stored password never matches, and costs the same
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateCreds(ctx_, c.name, c.password), c.accepted);
    EXPECT_EQ(compare_.Take(), std::vector<std::string>{c.compared});
  }
}

TEST_F(CredentialCheckTest, FailuresHoldTheAddressBackUntilItsWindowEnds) {
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(check("10.0.0.1", "admin", "wrong").outcome, Outcome::kRefused) << i;
  EXPECT_EQ(compare_.Take().size(), 6u);
  // The sixth failure opened a window of a second: nothing is compared within it.
  CredentialCheck held = check("10.0.0.1", "admin", "pw");
  EXPECT_EQ(held.outcome, Outcome::kThrottled);
  EXPECT_EQ(held.retryAfter, 1s);
  EXPECT_TRUE(compare_.Take().empty());
  // Another address is not held back, though the name has failed six times.
  EXPECT_EQ(check("10.0.0.2", "admin", "pw").outcome, Outcome::kAccepted);
  // Each further failure doubles the window; an attempt held back counts nothing.
  for (auto window : {2s, 4s, 8s}) {
    clock_ += window / 2;
    EXPECT_EQ(check("10.0.0.1", "admin", "wrong").outcome, Outcome::kRefused);
    EXPECT_EQ(check("10.0.0.1", "admin", "wrong").retryAfter, window);
    EXPECT_EQ(check("10.0.0.1", "admin", "wrong").retryAfter, window);
  }
  clock_ += 8s;
  // A success clears the address: five failures again before the next window.
  EXPECT_EQ(check("10.0.0.1", "admin", "pw").outcome, Outcome::kAccepted);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(check("10.0.0.1", "admin", "wrong").outcome, Outcome::kRefused) << i;
}

TEST_F(CredentialCheckTest, ANameFloodHoldsBackFailedAddressesOnlyAndUnknownNamesAlike) {
  // One failure from each of twenty addresses for a known and for an unknown name: each name's
  // window is then at its cap (a minute).
  auto run = [&](const std::string& name, const std::string& network) {
    std::vector<Outcome> seen;
    for (int i = 0; i < 20; ++i) seen.push_back(check(network + std::to_string(i), name, "wrong").outcome);
    seen.push_back(check(network + "0", name, "pw").outcome);  // failed before: the name's window holds it
    seen.push_back(check(network + "0", name, "pw").retryAfter == 60s ? Outcome::kThrottled : Outcome::kRefused);
    seen.push_back(check(network + "99", name, "wrong").outcome);  // a fresh address is compared
    return seen;
  };
  std::vector<Outcome> admin = run("admin", "10.1.0."), nobody = run("nobody", "10.2.0.");
  EXPECT_EQ(admin, nobody) << "the back-off tells nothing about which names exist";
  std::vector<Outcome> expected(20, Outcome::kRefused);
  expected.insert(expected.end(), {Outcome::kThrottled, Outcome::kThrottled, Outcome::kRefused});
  EXPECT_EQ(admin, expected);
  // The administrator at an address of its own gets in at once, during the flood.
  EXPECT_EQ(check("192.0.2.1", "admin", "pw").outcome, Outcome::kAccepted);
}

class SmallGate : public CredentialCheckTest {
 protected:
  SmallGate() : CredentialCheckTest(oneSlot()) {}
  static PasswordCheckSettings oneSlot() {
    PasswordCheckSettings s;
    s.slots = 1;
    s.waiters = 1;
    s.wait = 3600s;
    return s;
  }
};

TEST_F(SmallGate, AFullGateAnswersBusyAndCountsNothing) {
  compare_.Hold();
  std::thread first([&] { EXPECT_EQ(check("10.0.0.1", "admin", "wrong").outcome, Outcome::kRefused); });
  compare_.WaitInside(1);
  std::thread second([&] { EXPECT_EQ(check("10.0.0.2", "admin", "pw").outcome, Outcome::kAccepted); });
  while (ctx_.passwordChecks.gate.Waiting() == 0) std::this_thread::sleep_for(1ms);
  // One inside, one waiting: a third is turned away at once, without a comparison or a failure.
  CredentialCheck busy = check("10.0.0.3", "admin", "wrong");
  EXPECT_EQ(busy.outcome, Outcome::kBusy);
  EXPECT_EQ(busy.retryAfter, 1s);
  EXPECT_FALSE(ctx_.passwordChecks.byAddress.HasFailures("10.0.0.3", clock_));
  compare_.Release();
  first.join();
  second.join();
  EXPECT_EQ(compare_.Take().size(), 2u);
}

TEST_F(SmallGate, AWaiterWhoseAddressFailedMeanwhileIsNotCompared) {
  compare_.Hold();
  std::thread first([&] { check("10.0.0.1", "admin", "wrong"); });
  compare_.WaitInside(1);
  std::thread waiter([&] { EXPECT_EQ(check("10.0.0.1", "admin", "wrong").outcome, Outcome::kThrottled); });
  while (ctx_.passwordChecks.gate.Waiting() == 0) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 6; ++i) ctx_.passwordChecks.byAddress.Fail("10.0.0.1", clock_);
  compare_.Release();
  first.join();
  waiter.join();
  EXPECT_EQ(compare_.Take().size(), 1u);
}

TEST(HeldBackAnswer, StatusRetryAfterAndMessage) {
  struct Case {
    CredentialCheck check;
    int status;
    const char* retryAfter;
    const char* message;
  } cases[] = {
      {{Outcome::kThrottled, 1s}, 429, "1", "Too many failed logins. Please try again in 1 second."},
      {{Outcome::kThrottled, 45s}, 429, "45", "Too many failed logins. Please try again in 45 seconds."},
      {{Outcome::kThrottled, 300s}, 429, "300", "Too many failed logins. Please try again in 5 minutes."},
      {{Outcome::kBusy, 1s}, 503, "1", "The server is busy checking other logins. Please try again in a moment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_TRUE(HeldBack(c.check));
    http::ResponseRecorder w;
    EXPECT_EQ(PrepareHeldBackAnswer(w, c.check), c.status);
    EXPECT_EQ(w.header().get("Retry-After"), c.retryAfter);
    EXPECT_EQ(HeldBackMessage(c.check), c.message);
  }
  EXPECT_FALSE(HeldBack({Outcome::kRefused}));
  EXPECT_FALSE(HeldBack({Outcome::kAccepted}));
}

}  // namespace
}  // namespace pv::server
