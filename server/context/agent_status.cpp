// Token verdicts and pending times.
#include "server/context/agent_status.h"

namespace pv::server {

void AgentTokenVerdicts::Note(const Agent& agent, bool refused, std::string by,
                              std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mu_);
  // A newer verdict replaces the older one for the same ID. The address and sealed token are
  // stored with it so that Of can compare them.
  byID_[agent.ID] = Entry{agent.FQDN, agent.Port, agent.AuthToken, TokenVerdict{refused, std::move(by), at}};
}

std::optional<TokenVerdict> AgentTokenVerdicts::Of(const Agent& agent) const {
  std::lock_guard lock(mu_);
  auto it = byID_.find(agent.ID);
  if (it == byID_.end()) return std::nullopt;
  const Entry& e = it->second;
  // The stale entry is not erased: if the agent gets its former values back, the verdict applies
  // again.
  if (e.fqdn != agent.FQDN || e.port != agent.Port || e.sealedToken != agent.AuthToken) return std::nullopt;
  return e.verdict;
}

JobTime PendingSince::Note(const std::string& key, JobTime now) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry alone: noted at 10:00 and again at 10:05, a key still
  // returns 10:00.
  return since_.try_emplace(key, now).first->second;
}

void PendingSince::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  // An unknown key is no error; after this, the next Note starts a new time.
  since_.erase(key);
}

std::size_t PendingSince::Size() const {
  std::lock_guard lock(mu_);
  return since_.size();
}

}  // namespace pv::server
