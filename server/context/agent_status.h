// What the server has learnt of its agents from its calls to them, kept in memory: whether an
// agent took or refused its token at the last authorised call, and when each job first awaited
// its result. Both start empty at every start of the server.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "server/config/server_config.h"
#include "server/jobs/job_record.h"

namespace pv::server {

// The outcome of the last authorised call to one agent: its token was taken or refused.
struct TokenVerdict {
  bool refused = false;
  std::string by;  // which call learnt it: "token check", "ping job", "poll", ...
  std::chrono::system_clock::time_point at{};
};

// Token verdicts by agent ID. A verdict holds for the address and stored token it was learnt
// with: once the agent is edited, it no longer applies. Thread-safe.
class AgentTokenVerdicts {
 public:
  void Note(const Agent& agent, bool refused, std::string by, std::chrono::system_clock::time_point at);
  // The verdict learnt with this agent's current FQDN, Port and AuthToken; nullopt when none.
  std::optional<TokenVerdict> Of(const Agent& agent) const;

 private:
  struct Entry {
    std::string fqdn, port, sealedToken;
    TokenVerdict verdict;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> byID_;  // guarded by mu_
};

// When each job was first seen awaiting its result (written as pending, or found so by the job
// processor after a start), so that a result that never comes can end the job. Thread-safe.
class PendingSince {
 public:
  // The time `key` was first noted; notes `now` when it was not.
  JobTime Note(const std::string& key, JobTime now);
  void Forget(const std::string& key);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, JobTime> since_;  // guarded by mu_
};

}  // namespace pv::server
