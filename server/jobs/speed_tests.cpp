// The list of speed test requests.
#include "server/jobs/speed_tests.h"

#include "common/base/retention.h"
#include "common/base/uuid.h"

namespace pv::server {

SpeedTestStruct SpeedTestList::Add(SpeedTestStruct test, SpeedClock::time_point now) {
  test.created = now;
  test.uuid = NewUUID();
  // The time and the reference are set before locking, so the lock covers only the append.
  std::lock_guard lock(mu_);
  tests_.push_back(test);
  return test;
}

void SpeedTestList::SetOutcome(const std::string& reference, const std::string& state, const std::string& jobID,
                               const std::string& reason) {
  std::lock_guard lock(mu_);
  for (SpeedTestStruct& t : tests_) {
    if (t.uuid != reference) continue;
    t.State = state;
    // An empty argument means "leave as is", so a later call that gives only a state does not wipe
    // a job ID recorded earlier.
    if (!jobID.empty()) t.JobID = jobID;
    if (!reason.empty()) t.Reason = reason;
  }
}

std::optional<SpeedTestStruct> SpeedTestList::FindAndSweep(const std::string& reference, SpeedClock::time_point now) {
  std::lock_guard lock(mu_);
  // The helper is handed the bare list and no mutex, so the lock must already be held here.
  return findAndSweep(tests_, reference, now, kSpeedTestRetention);
}

void SpeedTestList::Sweep(SpeedClock::time_point now) {
  std::lock_guard lock(mu_);
  sweepStale(tests_, now, kSpeedTestRetention);
}

std::size_t SpeedTestList::Size() const {
  std::lock_guard lock(mu_);
  return tests_.size();
}

std::vector<SpeedTestStruct> SpeedTestList::Snapshot() const {
  std::lock_guard lock(mu_);
  // The copy is complete before the guard releases the lock, so callers can walk it freely.
  return tests_;
}

}  // namespace pv::server
