// The one place where the server calls its agents: HTTPS through the kit's client, the agent's
// key pinned once it is known (trust on first use), and the agents' sealed tokens opened.
#pragma once

#include <chrono>
#include <string>

#include "common/base/result.h"
#include "common/client/https_client.h"
#include "server/server_config.h"

namespace pv::server {

// One request to an agent.
struct AgentCall {
  std::string method = "GET";
  std::string path;                    // "/info", "/rest/v1/ping", "/rest/v1/speed/<ref>", ...
  std::string body;                    // sent as is (compact JSON); no Content-Type header
  std::string bearerToken;             // clear token; empty: no Authorization header
  std::chrono::milliseconds limit{2000};  // the whole exchange
};

// One HTTPS call to the agent at "https://" + FQDN + ":" + Port + path, through the kit's client
// (own connection, proxies off, no certificate check), pinned to agent.TLSPin when it is not
// empty (another key fails the call with the client's own description).
// Trust on first use: when the call got an answer and agent.TLSPin was empty, the answer's peer
// key is recorded into the configured agent with the same ID (and the same FQDN and Port, still
// without a pin) under the configuration lock, and the configuration saved. Never holds the
// configuration lock during the network call. Thread-safe.
pv::client::Answer CallAgent(const Agent& agent, const AgentCall& call);

// The token key under which agents' tokens are sealed. Set once at start-up, before serving.
void SetCryptKey(std::string key);
const std::string& CryptKey();

// The clear token of a stored AuthToken: "{CRYPT}" removed when present, base64, then decrypted
// with CryptKey. Errors: ErrorKind::kInvalid when the text is not base64 (the decoder's text),
// ErrorKind::kFailed when it does not decrypt (the decryption's text).
Result<std::string> AgentClearToken(const std::string& stored);

// The stored form of a clear token: "{CRYPT}" + base64 of its seal under CryptKey.
Result<std::string> SealAgentToken(const std::string& clear);

}  // namespace pv::server
