// Back-off after failed password checks: failures counted by key (a client address, a user
// name); after a few, each further failure opens a refusal window that doubles up to a cap. A
// success clears the key. Times come from the caller (the server's clock), so tests need no
// sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pv::server {

struct BackOffRule {
  int freeFailures = 5;                // failures without a window
  std::chrono::seconds first{1};       // the window after the next failure; each further one doubles it
  std::chrono::seconds cap{300};       // the longest window
};

class FailureTable {
 public:
  using Clock = std::chrono::system_clock;

  // A record is forgotten `forgetAfter` after its last failure (never before its window ends);
  // at most `maxRecords` are kept: when full, the forgotten ones go, then the least recently
  // failed one.
  FailureTable(BackOffRule rule, std::chrono::seconds forgetAfter, std::size_t maxRecords);
  FailureTable(const FailureTable&) = delete;
  FailureTable& operator=(const FailureTable&) = delete;

  // How long `key` stays refused from `now`: zero when it is not. Never more than the cap, even
  // when the clock has been set back. Thread-safe.
  Clock::duration Remaining(const std::string& key, Clock::time_point now) const;
  // Whether `key` has failures on record at `now`. Thread-safe.
  bool HasFailures(const std::string& key, Clock::time_point now) const;
  // Counts one failure of `key` at `now`, opening or lengthening its window. Thread-safe.
  void Fail(const std::string& key, Clock::time_point now);
  // Forgets `key` (a success). Thread-safe.
  void Clear(const std::string& key);
  std::size_t Size() const;

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last;   // the latest failure
    Clock::time_point until;  // the end of the refusal window; `last` or earlier when none
  };
  bool forgotten(const Record& r, Clock::time_point now) const;
  void makeRoom(Clock::time_point now);  // with mu_ held

  const BackOffRule rule_;
  const std::chrono::seconds forgetAfter_;
  const std::size_t maxRecords_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> records_;  // guarded by mu_
  Clock::time_point lastSweep_{};                    // guarded by mu_
};

}  // namespace pv::server
