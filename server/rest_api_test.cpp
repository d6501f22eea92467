/*
 * Checks how a requested speed test length is read, and how the list of speed tests adds, removes,
 * finds and expires its entries. The list is shared state, so its test resets it before and after.
 */
#include "server/rest_api.h"

#include <gtest/gtest.h>

#include "server/speed_tests.h"

namespace pv::server {
namespace {

TEST(RestApi, SpeedRequestLength) {
  struct Case {
    const char* duration;
    std::int64_t seconds;
  } cases[] = {{"5", 5}, {"90", 30}, {"30", 30}, {"fast", 1}, {"", 1}, {"-5", -5}, {"0", 0}, {"+7", 7}};
  for (const Case& c : cases) EXPECT_EQ(SpeedRequestSeconds(c.duration), c.seconds) << c.duration;
}

TEST(RestApi, SpeedListSweepsOldRequestsWhileLooking) {
  ResetSpeedTests();
  SpeedTestStruct a;
  a.uuid = "r";
  // Both entries carry the same uuid, so what tells them apart is the number AddSpeedTest returns.
  std::uint64_t first = AddSpeedTest(a);
  std::uint64_t second = AddSpeedTest(a);
  ASSERT_NE(first, second);
  ASSERT_EQ(SpeedTestCount(), 2u);
  RemoveSpeedTest(first);
  RemoveSpeedTest(first);  // already gone: nothing happens
  EXPECT_FALSE(SpeedTestEntry(first));
  ASSERT_TRUE(SpeedTestEntry(second));

  // Taken after both adds, so one second past the retention from here is too old for either entry.
  const auto now = SpeedClock::now();
  // A request found in the walk that makes it stale is answered once more, then gone.
  auto found = FindSpeedTestAndSweep("r", now + kSpeedTestRetention + std::chrono::seconds(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->entry, second);
  EXPECT_EQ(SpeedTestCount(), 0u);
  EXPECT_FALSE(FindSpeedTestAndSweep("r", now));

  AddSpeedTest(a);
  EXPECT_FALSE(FindSpeedTestAndSweep("other", now + kSpeedTestRetention - std::chrono::seconds(1)));
  EXPECT_EQ(SpeedTestCount(), 1u) << "a young request stays";
  ResetSpeedTests();
}

}  // namespace
}  // namespace pv::server
