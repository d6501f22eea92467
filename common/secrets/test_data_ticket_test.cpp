// Test-data tickets: what admits a stream, what is refused and why, and single use.
#include "common/secrets/test_data_ticket.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using namespace std::chrono_literals;

// Mints tickets at a fixed time and checks them with chosen tokens, lengths, slots and clock
// times, so that expiry can be tested without waiting. Altered tickets are made by editing a
// genuine one and leaving its MAC as it was. The refusal tables compare exact reason texts, which
// also pins down the order of the checks in CheckTestDataTicket. UsedTickets is tried both with
// hand-made tickets and with ones that a check returned.
const std::string kToken = "sendingAgentToken-0123456789abcdefABCDEF";
const TicketClock::time_point kMinted = TicketClock::time_point(std::chrono::seconds(1'800'000'000));

TEST(TestDataTicket, AdmitsItsOwnStreamUntilItExpires) {
  std::string ticket = MintTestDataTicket(kToken, 25, kMinted);
  // 1800000000 plus the lifetime of 300 seconds gives the expiry in the text.
  EXPECT_TRUE(ticket.starts_with("pvticket1.25.1800000300."));
  EXPECT_EQ(ticket.find(kToken), std::string::npos);
  EXPECT_EQ(ticket.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-."),
            std::string::npos);
  // Same token, length and time, so only the nonce, and with it the MAC, can make the two differ.
  EXPECT_NE(MintTestDataTicket(kToken, 25, kMinted), ticket) << "each ticket has a nonce of its own";

  // An hour early passes because the check has no lower limit on time; the last instant is the
  // expiry second itself, which still admits.
  for (auto at : {kMinted, kMinted - 1h /* a sending agent whose clock lags */, kMinted + kTestDataTicketLifetime}) {
    Result<TestDataTicket> admitted = CheckTestDataTicket(ticket, kToken, 25, at);
    ASSERT_TRUE(admitted.ok()) << admitted.message();
    EXPECT_EQ(admitted->seconds, 25);
    EXPECT_EQ(admitted->expires, 1'800'000'300);
    EXPECT_EQ(admitted->nonce.size(), 36u);
  }
}

TEST(TestDataTicket, RefusesEveryOtherUseWithItsReason) {
  const std::string ticket = MintTestDataTicket(kToken, 5, kMinted);
  std::string otherLength = ticket;
  // The first ".5." is the length field, straight after the prefix. The table asks for 30 seconds
  // with this ticket, so the length agrees and only the signature can refuse it.
  otherLength.replace(otherLength.find(".5."), 3, ".30.");  // the length raised inside the ticket
  std::string otherNonce = ticket;
  // With a one-digit length the nonce starts at index 23, after "pvticket1.5.1800000300.", so
  // index 30 is its eighth digit, just before the first hyphen. Swapping one hex digit for another
  // keeps the UUID's form, and the refusal comes from the signature.
  otherNonce[30] = otherNonce[30] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string presented, token;
    std::int64_t seconds;
    TicketClock::time_point at;
    ErrorKind kind;
    std::string reason;
  } cases[] = {
      {"replayed with a changed length", ticket, kToken, 6, kMinted, ErrorKind::kInvalid,
       "made for a stream of 5 seconds"},
      {"length changed inside it", otherLength, kToken, 30, kMinted, ErrorKind::kInvalid, "signature does not match"},
      {"nonce changed inside it", otherNonce, kToken, 5, kMinted, ErrorKind::kInvalid, "signature does not match"},
      {"another agent's stream", ticket, "anotherAgentsToken", 5, kMinted, ErrorKind::kInvalid,
       "signature does not match"},
      {"an agent without a token", ticket, "", 5, kMinted, ErrorKind::kInvalid, "signature does not match"},
      {"one second after its expiry", ticket, kToken, 5, kMinted + kTestDataTicketLifetime + 1s, ErrorKind::kInvalid,
       "expired"},
      {"the token itself", kToken, kToken, 5, kMinted, ErrorKind::kMissing, "not a ticket"},
      {"signature cut short", ticket.substr(0, ticket.size() - 1), kToken, 5, kMinted, ErrorKind::kMissing,
       "not a ticket"},
      {"one part more", ticket + ".x", kToken, 5, kMinted, ErrorKind::kMissing, "not a ticket"},
      {"empty", "", kToken, 5, kMinted, ErrorKind::kMissing, "not a ticket"},
  };
  for (const Case& c : cases) {
    Result<TestDataTicket> refused = CheckTestDataTicket(c.presented, c.token, c.seconds, c.at);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.message(), c.reason) << c.name;
    // The kind separates a text without a ticket's form from a well-formed ticket that is refused.
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
  }
}

TEST(TestDataTicket, AdmitsOneStreamOnlyAndForgetsItAfterItsExpiry) {
  UsedTickets used;
  // The stream fields stay 0, so Claim files these tickets under the bare nonce.
  TestDataTicket first{5, 1'800'000'300, "0b6f3c1e-8f0e-4a36-9c53-2d7f1b9a4e10"};
  TestDataTicket second{5, 1'800'000'400, "9c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f"};
  EXPECT_TRUE(used.Claim(first, kMinted));
  EXPECT_FALSE(used.Claim(first, kMinted + 10s)) << "the same ticket again";
  EXPECT_TRUE(used.Claim(second, kMinted + 10s));
  EXPECT_EQ(used.Size(), 2u);
  // Past the first one's expiry it is forgotten (the check refuses it as expired by then).
  EXPECT_TRUE(used.Claim(TestDataTicket{5, 1'800'000'500, "1c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f"},
                         kMinted + kTestDataTicketLifetime + 1s));
  // The claim at 1800000301 drops the first entry, which expired at 1800000300, keeps the second,
  // valid to 1800000400, and adds the third.
  EXPECT_EQ(used.Size(), 2u);
}

TEST(TestDataTicket, AStreamsTicketAdmitsEachOfItsStreamsOnce) {
  const std::string ticket = MintTestDataTicket(kToken, 5, 4, kMinted);
  EXPECT_TRUE(ticket.starts_with("pvticket2.5.4.1800000300."));
  const std::string single = MintTestDataTicket(kToken, 5, kMinted);
  std::string moreStreams = ticket;
  // Gives "pvticket2.5.16." at the front. Its row asks for slot {16, 5}, which would fit the
  // raised count, so the signature alone stands in the way.
  moreStreams.replace(moreStreams.find(".4."), 3, ".16.");  // the count raised inside the ticket
  struct Case {
    const char* name;
    std::string presented;
    TestDataStreamSlot slot;
    std::string reason;  // empty: admitted
  } cases[] = {
      {"its first stream", ticket, {4, 1}, ""},
      {"its last stream", ticket, {4, 4}, ""},
      {"a stream past its count", ticket, {4, 5}, "made for 4 streams"},
      {"stream 0", ticket, {4, 0}, "made for 4 streams"},
      {"another count", ticket, {8, 5}, "made for 4 streams"},
      {"without the streams parameter", ticket, {0, 0}, "made for 4 streams"},
      {"count changed inside it", moreStreams, {16, 5}, "signature does not match"},
      {"a one-stream ticket asked for streams", single, {1, 1}, "made for 1 streams"},
      {"a one-stream ticket as before", single, {0, 0}, ""},
  };
  for (const Case& c : cases) {
    Result<TestDataTicket> checked = CheckTestDataTicket(c.presented, kToken, 5, c.slot, kMinted);
    // An admitted ticket yields "", so one comparison covers both outcomes.
    EXPECT_EQ(checked.ok() ? "" : checked.message(), c.reason) << c.name;
  }
  // Minting signs any count, and both signature and slot {17, 1} would fit, so this refusal comes
  // from the limit of 16.
  EXPECT_EQ(CheckTestDataTicket(MintTestDataTicket(kToken, 5, 17, kMinted), kToken, 5, {17, 1}, kMinted).message(),
            "not a ticket");

  UsedTickets used;
  Result<TestDataTicket> first = CheckTestDataTicket(ticket, kToken, 5, {4, 1}, kMinted);
  // Both results carry the same nonce; the stream number keeps them apart in UsedTickets, as
  // "<nonce>/1" and "<nonce>/2".
  Result<TestDataTicket> second = CheckTestDataTicket(ticket, kToken, 5, {4, 2}, kMinted);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(used.Claim(*first, kMinted));
  EXPECT_TRUE(used.Claim(*second, kMinted));
  EXPECT_FALSE(used.Claim(*first, kMinted + 1s)) << "a stream replayed";
  // The refused replay added no entry.
  EXPECT_EQ(used.Size(), 2u);
}

}  // namespace
}  // namespace pv
