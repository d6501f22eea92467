// The audit log: every change made through the server (users, agents, schedules, tokens,
// settings, job deletes), with who made it and how they came in. Each entry goes to the process
// log and to a file of its own beside config.json, "audit.jsonl" (one JSON record a line, mode
// 0600), which holds at most 2 × kAuditKeep lines: past that it is rewritten with the newest
// kAuditKeep. The newest kAuditKeep entries are also kept in memory for the audit page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/json/json.h"

namespace pv::server {

inline constexpr std::size_t kAuditKeep = 1000;

// One change. Time is seconds since 1970 (UTC).
struct AuditEntry {
  std::int64_t Time = 0;
  std::string User;    // who: a user name, empty for the server token
  std::string Via;     // how: "session", "basic", "token <ID> (<name>)" or "server token"
  std::string Action;  // what, e.g. "user.delete", "agent.add", "token.revoke"
  std::string Target;  // which: a user name, agent ID, schedule ID, token ID or job ID
  std::string Detail;  // more, in words; may be empty
};
constexpr auto jsonFields(const AuditEntry*) {
  using E = AuditEntry;
  using json::field;
  return std::make_tuple(field("Time", &E::Time), field("User", &E::User), field("Via", &E::Via),
                         field("Action", &E::Action), field("Target", &E::Target), field("Detail", &E::Detail));
}

class AuditLog {
 public:
  explicit AuditLog(std::size_t keep = kAuditKeep) : keep_(keep) {}

  // Reads `file`: a missing file is an empty log, a line that is not a record is skipped (the
  // count is logged); a file that exists but cannot be read is an error and start-up stops.
  // Start-up only. A log never loaded keeps its entries in memory alone.
  Status Load(const std::filesystem::path& file);

  // Logs "Audit: <user> via <via>: <action> <target>[: <detail>]", keeps the entry and appends
  // it to the file. A write that fails is logged ("Unable to write audit.jsonl:" and the reason);
  // the entry stays in memory and in the process log. Thread-safe.
  void Record(AuditEntry e);

  // The newest `n` entries, newest first. Thread-safe.
  std::vector<AuditEntry> Newest(std::size_t n) const;

 private:
  Status appendLocked(const std::string& line);

  const std::size_t keep_;
  mutable std::mutex mu_;
  std::filesystem::path path_;        // set at start; empty: memory only
  std::deque<AuditEntry> entries_;    // guarded by mu_; oldest first, at most kAuditKeep
  std::size_t fileLines_ = 0;         // guarded by mu_
};

}  // namespace pv::server
