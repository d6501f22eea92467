// Calls to agents, with the agent's key recorded at the first answer and pinned afterwards.
#include "server/dispatch/agent_client.h"

#include "common/secrets/basicauth.h"

namespace pv::server {
namespace {

// Records `peerKey` into the configured agent that is still the one called: same ID, FQDN and
// Port, and no pin yet (another call may have recorded one meanwhile).
void recordPin(ConfigStore& config, const Agent& agent, const std::string& peerKey) {
  // A pin that cannot be saved is learnt again at the next answer (the failure is logged).
  (void)config.Update([&](Configuration& cfg) {
    if (!cfg.Agents) return false;
    for (Agent& a : *cfg.Agents) {
      if (a.ID == agent.ID && a.FQDN == agent.FQDN && a.Port == agent.Port && a.TLSPin.empty()) {
        a.TLSPin = peerKey;
        return true;
      }
    }
    return false;
  });
}

}  // namespace

client::Answer CallAgent(ConfigStore& config, const Agent& agent, const AgentCall& call) {
  client::Request request;
  request.method = call.method;
  request.url = "https://" + agent.FQDN + ":" + agent.Port + call.path;
  request.body = call.body;
  if (!call.bearerToken.empty()) request.headers.push_back("Authorization: Bearer " + call.bearerToken);
  request.limit = call.limit;
  request.pinnedKey = agent.TLSPin;
  request.cancel = call.cancel;
  client::Answer answer = client::Call(request);
  if (answer.answered && agent.TLSPin.empty() && !answer.peerKey.empty()) recordPin(config, agent, answer.peerKey);
  return answer;
}

client::Answer CallAgent(ServerContext& ctx, const Agent& agent, const AgentCall& call) {
  client::Answer answer = CallAgent(ctx.config, agent, call);
  if (!call.by.empty() && answer.answered)
    ctx.tokenVerdicts.Note(agent, answer.status == 401 || answer.status == 403, call.by, ctx.Now());
  return answer;
}

std::optional<std::string> CallFailureReason(const client::Answer& answer) {
  using client::CallFailure;
  switch (answer.failure) {
    case CallFailure::kNone: break;
    case CallFailure::kRefused: return "connection refused";
    case CallFailure::kUnreachable: return "unreachable: " + answer.error;
    case CallFailure::kUnresolved: return "unknown host";
    case CallFailure::kTimedOut: return "timed out";
    case CallFailure::kPinMismatch: return "pin mismatch (the agent's key changed)";
    case CallFailure::kTLS: return "TLS failed: " + answer.error;
    case CallFailure::kCancelled: return "the server was stopping";
    case CallFailure::kBroken: return "no complete answer: " + answer.error;
    case CallFailure::kOther: return answer.error;
  }
  if (answer.status == 401 || answer.status == 403) return "token refused";
  return std::nullopt;
}

Result<std::string> AgentClearToken(const ServerContext& ctx, const std::string& stored) {
  return DecryptEncoded(stored, ctx.cryptKey);
}

Result<std::string> SealAgentToken(const ServerContext& ctx, const std::string& clear) {
  return EncryptEncoded(clear, ctx.cryptKey);
}

}  // namespace pv::server
