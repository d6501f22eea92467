// Calls to agents, with the agent's key recorded at the first answer and pinned afterwards.
#include "server/agent_client.h"

#include "common/base/base64.h"
#include "common/secrets/basicauth.h"

namespace pv::server {
namespace {

std::string gCryptKey;

// Records `peerKey` into the configured agent that is still the one called: same ID, FQDN and
// Port, and no pin yet (another call may have recorded one meanwhile).
void recordPin(const Agent& agent, const std::string& peerKey) {
  UpdateConfig([&](Configuration& cfg) {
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

client::Answer CallAgent(const Agent& agent, const AgentCall& call) {
  client::Request request;
  request.method = call.method;
  request.url = "https://" + agent.FQDN + ":" + agent.Port + call.path;
  request.body = call.body;
  if (!call.bearerToken.empty()) request.headers.push_back("Authorization: Bearer " + call.bearerToken);
  request.limit = call.limit;
  request.pinnedKey = agent.TLSPin;
  client::Answer answer = client::Call(request);
  if (answer.answered && agent.TLSPin.empty() && !answer.peerKey.empty()) recordPin(agent, answer.peerKey);
  return answer;
}

void SetCryptKey(std::string key) { gCryptKey = std::move(key); }

const std::string& CryptKey() { return gCryptKey; }

Result<std::string> AgentClearToken(const std::string& stored) {
  std::string_view text = stored;
  if (IsEncrypted(text)) text.remove_prefix(kCryptMarker.size());
  auto sealed = Base64Decode(text);
  if (!sealed.ok()) return Error{sealed.message(), ErrorKind::kInvalid};
  auto clear = Decrypt(*sealed, gCryptKey);
  if (!clear.ok()) return Error{clear.message(), ErrorKind::kFailed};
  return clear;
}

Result<std::string> SealAgentToken(const std::string& clear) {
  auto sealed = Encrypt(clear, gCryptKey);
  if (!sealed.ok()) return sealed.error();
  return std::string(kCryptMarker) + Base64Encode(*sealed);
}

}  // namespace pv::server
