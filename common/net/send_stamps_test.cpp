// Tests of matching transmit stamps to probes: keys in order, stamps out of order, failed sends
// that may or may not have used a key, stamps that cannot be a probe's.
#include "common/net/send_stamps.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

TEST(SendStampsTest, KeysMatchTheirProbesInAnyOrder) {
  SendStampBook book;
  NoteSent(book, 0, 1000);
  NoteSent(book, 1, 2000);
  NoteSent(book, 2, 3000);
  EXPECT_EQ(MatchSendStamp(book, 2, 3005), 2u);
  EXPECT_EQ(MatchSendStamp(book, 0, 1005), 0u);
  EXPECT_EQ(MatchSendStamp(book, 0, 1007), std::nullopt) << "one stamp per send";
  EXPECT_EQ(MatchSendStamp(book, 3, 3010), std::nullopt) << "no send has key 3";
  EXPECT_EQ(MatchSendStamp(book, 1, 1999), std::nullopt) << "a stamp before its send's clock reading";
  EXPECT_EQ(KernelSendTime(book, 0), 1005);
  EXPECT_EQ(KernelSendTime(book, 1), std::nullopt);
  EXPECT_EQ(KernelSendTime(book, 2), 3005);
  EXPECT_EQ(KernelSendTime(book, 7), std::nullopt);
}

TEST(SendStampsTest, FailedSendsWidenTheKeyAndTheClockDecides) {
  // Probe 1's send failed; probe 2 has key 1 or 2 depending on whether the failure used one.
  struct Case {
    const char* name;
    uint32_t key;
  };
  for (const Case& c : {Case{"failure used no key", 1}, Case{"failure used a key", 2}}) {
    SendStampBook book;
    NoteSent(book, 0, 1000);
    NoteFailedSend(book);
    NoteSent(book, 2, 3000);
    NoteSent(book, 3, 4000);
    EXPECT_EQ(MatchSendStamp(book, c.key, 3004), 2u) << c.name;
    EXPECT_EQ(MatchSendStamp(book, c.key + 1, 4004), 3u) << c.name;
    EXPECT_EQ(MatchSendStamp(book, 0, 1004), 0u) << c.name;
  }
  // Where two sends can have the key, a stamp goes to the latest made before it.
  SendStampBook book;
  NoteSent(book, 0, 1000);
  NoteFailedSend(book);
  NoteSent(book, 2, 3000);  // key 1 or 2
  NoteSent(book, 3, 4000);  // key 2 or 3
  EXPECT_EQ(MatchSendStamp(book, 2, 3500), 2u) << "probe 3 was not sent yet at 3500";
  EXPECT_EQ(MatchSendStamp(book, 3, 4001), 3u);
}

TEST(SendStampsTest, ForgottenSendsKeepTheCountAndKeysWrap) {
  SendStampBook book;
  book.sent = 0xffffffffu;  // the next send's key is the last before the count wraps
  NoteSent(book, 0, 100);
  NoteSent(book, 1, 200);
  EXPECT_EQ(MatchSendStamp(book, 0xffffffffu, 105), 0u);
  EXPECT_EQ(MatchSendStamp(book, 0, 205), 1u);
  ForgetSends(book);
  NoteSent(book, 0, 300);
  EXPECT_EQ(MatchSendStamp(book, 0, 305), std::nullopt) << "key 0 was a forgotten send's";
  EXPECT_EQ(MatchSendStamp(book, 1, 305), 0u);
}

}  // namespace
}  // namespace pv
