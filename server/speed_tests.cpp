// The list of speed test requests. Every operation holds the list's lock for the list
// operation alone; nothing here waits on the network.
#include "server/speed_tests.h"

#include <algorithm>
#include <mutex>

#include "common/base/retention.h"

namespace pv::server {
namespace {

std::mutex speedTestsMu;
std::vector<SpeedTestStruct> SpeedTests;  // insertion order; guarded by speedTestsMu
std::uint64_t lastEntry = 0;               // guarded by speedTestsMu

}  // namespace

void ResetSpeedTests() {
  std::lock_guard lock(speedTestsMu);
  SpeedTests.clear();
}

std::uint64_t AddSpeedTest(SpeedTestStruct test) {
  std::lock_guard lock(speedTestsMu);
  test.created = SpeedClock::now();
  test.entry = ++lastEntry;
  SpeedTests.push_back(std::move(test));
  return lastEntry;
}

std::optional<SpeedTestStruct> SpeedTestEntry(std::uint64_t entry) {
  std::lock_guard lock(speedTestsMu);
  for (const SpeedTestStruct& t : SpeedTests)
    if (t.entry == entry) return t;
  return std::nullopt;
}

void RemoveSpeedTest(std::uint64_t entry) {
  std::lock_guard lock(speedTestsMu);
  std::erase_if(SpeedTests, [&](const SpeedTestStruct& t) { return t.entry == entry; });
}

std::optional<SpeedTestStruct> FindSpeedTestAndSweep(const std::string& reference, SpeedClock::time_point now) {
  std::lock_guard lock(speedTestsMu);
  return findAndSweep(SpeedTests, reference, now, kSpeedTestRetention);
}

std::size_t SpeedTestCount() {
  std::lock_guard lock(speedTestsMu);
  return SpeedTests.size();
}

}  // namespace pv::server
