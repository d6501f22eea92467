// The one place where the server calls its agents: HTTPS through the kit's client, the agent's
// key pinned once it is known (trust on first use), and the agents' sealed tokens opened.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "common/base/result.h"
#include "common/client/https_client.h"
#include "server/context/server_context.h"

namespace pv::server {

// One request to an agent.
struct AgentCall {
  std::string method = "GET";
  std::string path;                    // "/info", "/rest/v1/ping", "/rest/v1/speed/<ref>", ...
  std::string body;                    // sent as is (compact JSON); no Content-Type header
  std::string bearerToken;             // clear token; empty: no Authorization header
  std::chrono::milliseconds limit{2000};  // the whole exchange
  const std::atomic<bool>* cancel = nullptr;  // when it turns true, the call is abandoned
  // The call needs the agent's token; its answer tells whether the agent took it, noted under
  // this name ("ping job", "poll", ...). Empty for calls that need no token ("/info").
  std::string by;
};

// One HTTPS call to the agent at "https://" + FQDN + ":" + Port + path, through the kit's client
// (own connection, proxies off, no certificate check), pinned to agent.TLSPin when it is not
// empty (another key fails the call with the client's own description).
// Trust on first use: when the call got an answer and agent.TLSPin was empty, the answer's peer
// key is recorded into the configured agent with the same ID (and the same FQDN and Port, still
// without a pin) under the configuration lock of `config`, and the configuration saved. Never
// holds the configuration lock during the network call. Thread-safe.
pv::client::Answer CallAgent(ConfigStore& config, const Agent& agent, const AgentCall& call);

// The same call; when `call.by` names it and the agent answered, the context's token verdicts
// note whether the agent refused the token (401 or 403) or took it. Thread-safe.
pv::client::Answer CallAgent(ServerContext& ctx, const Agent& agent, const AgentCall& call);

// The reason of the call's failure, in plain words: "connection refused", "timed out",
// "unknown host", "pin mismatch (the agent's key changed)", "token refused" (401 or 403), ...;
// nullopt when the agent answered with another status.
std::optional<std::string> CallFailureReason(const pv::client::Answer& answer);

// The clear token of a stored AuthToken under the context's token key (DecryptEncoded: kInvalid
// when the text is not base64, kFailed when it does not decrypt).
Result<std::string> AgentClearToken(const ServerContext& ctx, const std::string& stored);

// The stored form of a clear token: "{CRYPT}" + base64 of its seal under the context's key.
Result<std::string> SealAgentToken(const ServerContext& ctx, const std::string& clear);

}  // namespace pv::server
