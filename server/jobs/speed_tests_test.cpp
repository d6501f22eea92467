// The speed list: references given out, outcomes recorded, stale requests swept.
#include "server/jobs/speed_tests.h"

#include <gtest/gtest.h>

#include "common/base/uuid.h"

namespace pv::server {
namespace {

using std::chrono::seconds;

TEST(SpeedTestList, GivesEachRequestAReferenceAndRecordsItsOutcome) {
  SpeedTestList list;
  const auto now = SpeedClock::now();
  SpeedTestStruct a = list.Add(SpeedTestStruct{.Duration = "5", .State = "pending"}, now);
  SpeedTestStruct b = list.Add(SpeedTestStruct{.Duration = "6", .State = "pending"}, now);
  EXPECT_TRUE(IsCanonicalUUID(a.uuid));
  EXPECT_NE(a.uuid, b.uuid);
  list.SetOutcome(a.uuid, "pending", "2_ref");
  list.SetOutcome(b.uuid, "failed", "1_own", "connection refused");
  list.SetOutcome("gone", "failed");  // a request that left the list: nothing happens
  auto found = list.FindAndSweep(a.uuid, now);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Duration, "5");
  EXPECT_EQ(found->JobID, "2_ref");
  EXPECT_EQ(found->Reason, "");
  found = list.FindAndSweep(b.uuid, now);
  EXPECT_EQ(found->State, "failed");
  EXPECT_EQ(found->Reason, "connection refused");
  EXPECT_NE(json::Encode(*found).find(R"("JobID":"1_own","Reason":"connection refused")"), std::string::npos);
  EXPECT_EQ(list.Size(), 2u);
}

TEST(SpeedTestList, SweepsOldRequestsWhileLookingAndOnItsOwn) {
  SpeedTestList list;
  const auto now = SpeedClock::now();
  SpeedTestStruct old = list.Add({}, now);
  list.Add({}, now + seconds(100));
  // A request found in the walk that makes it stale is answered once more, then gone.
  EXPECT_TRUE(list.FindAndSweep(old.uuid, now + kSpeedTestRetention + seconds(1)));
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_FALSE(list.FindAndSweep(old.uuid, now));
  list.Sweep(now + seconds(100) + kSpeedTestRetention - seconds(1));
  EXPECT_EQ(list.Size(), 1u) << "a young request stays";
  list.Sweep(now + seconds(101) + kSpeedTestRetention);
  EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
}  // namespace pv::server
