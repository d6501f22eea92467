// Failure records and their refusal windows.
#include "server/context/failure_backoff.h"

#include <algorithm>
#include <cstdint>

namespace pv::server {

// Keeps one record per key under a single mutex: Fail counts and opens windows, while Remaining
// and HasFailures only read. Forgotten records are not removed when they expire but by a later
// Fail, so Size may still count them. Raising maxRecords to at least 1 means a full table has a
// record to evict.
FailureTable::FailureTable(BackOffRule rule, std::chrono::seconds forgetAfter, std::size_t maxRecords)
    : rule_(rule), forgetAfter_(std::max(forgetAfter, rule.cap)), maxRecords_(std::max<std::size_t>(1, maxRecords)) {}

bool FailureTable::forgotten(const Record& r, Clock::time_point now) const {
  return now - r.last > forgetAfter_ && now >= r.until;
}

FailureTable::Clock::duration FailureTable::Remaining(const std::string& key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.until <= now) return Clock::duration::zero();
  return std::min<Clock::duration>(it->second.until - now, rule_.cap);
}

bool FailureTable::HasFailures(const std::string& key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  return it != records_.end() && !forgotten(it->second, now);
}

void FailureTable::Fail(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it != records_.end() && forgotten(it->second, now)) {
    records_.erase(it);
    it = records_.end();
  }
  if (it == records_.end()) {
    // Room is made before the insert, so the new record cannot be the one evicted.
    makeRoom(now);
    it = records_.emplace(key, Record{}).first;
  }
  Record& r = it->second;
  ++r.failures;
  r.last = now;
  // With 5 free failures, first 1 s and cap 60 s, the 8th failure gives beyond = 3 and a window of
  // 1 * 2^2 = 4 s; the 12th would give 64 s and gets 60.
  const int beyond = r.failures - rule_.freeFailures;
  if (beyond <= 0) return;
  // first * 2^(beyond-1), capped; the shift stays small so that it cannot overflow.
  const auto window = std::min<std::chrono::seconds>(rule_.first * (std::int64_t{1} << std::min(beyond - 1, 30)), rule_.cap);
  // An earlier window that ends later is kept, which can happen when the clock has gone back.
  r.until = std::max(r.until, now + window);
  // A clock set back must not leave a window longer than the cap.
  r.until = std::min(r.until, now + Clock::duration(rule_.cap));
}

void FailureTable::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  records_.erase(key);
}

std::size_t FailureTable::Size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

// Returns with at least one place free. A clock behind lastSweep_ also sweeps, which resets that
// time; otherwise the minute sweeps would pause until the clock caught up.
void FailureTable::makeRoom(Clock::time_point now) {
  // The forgotten records go once a minute, and whenever the table is full.
  if (records_.size() < maxRecords_ && now - lastSweep_ < std::chrono::minutes(1) && now >= lastSweep_) return;
  lastSweep_ = now;
  std::erase_if(records_, [&](const auto& entry) { return forgotten(entry.second, now); });
  if (records_.size() < maxRecords_) return;
  // Reached only when the table is full of remembered records, so this linear scan is not paid on
  // every insert.
  auto oldest = std::min_element(records_.begin(), records_.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  records_.erase(oldest);
}

}  // namespace pv::server
