// The server's table of logged-in sessions: what makes a session cookie live. A cookie names
// its session by an unguessable identity; the session ends at logout, when its user is deleted
// or has the password reset, after an idle time, and after an absolute lifetime, whatever the
// cookie says. The table lives in memory only: a restart ends every session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pv::server {

using SessionClock = std::chrono::system_clock;

// The bounds of the table; every field has the program's default.
struct SessionLimits {
  std::chrono::seconds idle{1800};          // ends a session this long after its last renewal
  std::chrono::seconds absolute{12 * 3600}; // ends it this long after its login, however active
  std::size_t capacity = 10000;             // sessions held at once
};

class SessionTable {
 public:
  explicit SessionTable(SessionLimits limits = {}) : limits_(limits) {}

  // The count of EndUser calls for `username` so far. A login takes it before it checks the
  // password and hands it to Open, so that a delete or reset that ran meanwhile voids the login.
  // Thread-safe.
  std::uint64_t UserEpoch(std::string_view username) const;

  // Opens a session for `username` logged in at `now` and returns its identity (43 characters
  // of the secure token alphabet); nullopt, opening nothing, when the user's epoch is no longer
  // `epoch`. When the table is full, ended sessions are dropped first, then the one renewed
  // longest ago. Thread-safe.
  std::optional<std::string> Open(const std::string& username, SessionClock::time_point now, std::uint64_t epoch);

  // The user of the live session `id` at `now`; nullopt when it is unknown, ended, idle longer
  // than the idle time or older than the absolute lifetime. Does not renew. Thread-safe.
  std::optional<std::string> Check(std::string_view id, SessionClock::time_point now) const;

  // As Check, and on success marks the session as used at `now`, which restarts its idle time;
  // a session found no longer live is dropped. Thread-safe.
  std::optional<std::string> Renew(std::string_view id, SessionClock::time_point now);

  // Ends the session `id` (nothing when unknown). Thread-safe.
  void End(std::string_view id);

  // Ends every session of `username` and moves its epoch on; returns how many ended.
  // Thread-safe.
  std::size_t EndUser(std::string_view username);

  std::size_t Size() const;
  const SessionLimits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string username;
    SessionClock::time_point opened;
    SessionClock::time_point lastUsed;
  };
  bool live(const Entry& e, SessionClock::time_point now) const;
  void makeRoom(SessionClock::time_point now);  // caller holds mu_

  const SessionLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::map<std::string, std::uint64_t, std::less<>> epochs_;  // guarded by mu_; users once ended
};

}  // namespace pv::server
