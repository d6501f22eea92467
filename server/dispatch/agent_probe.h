// The live check of agents: one probe of "/info", and many probes at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json/records.h"
#include "server/context/server_context.h"

namespace pv::server {

// The limit of one probe, from connecting to the end of the answer.
inline constexpr std::chrono::milliseconds kProbeLimit{2000};
// Probes of one listing run at most this many at once.
inline constexpr size_t kMaxProbesAtOnce = 32;

// What a probe found: the agent's /info texts (defaults application "Unknown", name "Unknown",
// description "", version "Unkown" for keys the answer lacks) and, when it failed, the reason.
struct ProbeResult {
  ResultInfo info;
  std::optional<std::string> failure;  // the client's or the decoder's description
  std::string reason;                  // the failure in plain words ("timed out", "not JSON: ...")
};

// GET "/info" of the agent at FQDN:Port without credentials, through CallAgent (so the agent's
// key is pinned at its first answer), limited to 2 s. The answer's status is not looked at; its
// body must be a JSON object, whose keys "application", "name", "description" and "version"
// (letter case ignored) replace the defaults. A time-out's description contains "Timeout".
// Thread-safe.
ProbeResult getAgentInfo(ServerContext& ctx, const Agent& agent);

// Checks the agent's token with an authorised call that changes nothing on the agent: GET
// "/rest/v1/", the agent's API greeting, which it answers only with its token. Limited like a
// probe; the verdict is noted in ctx.tokenVerdicts. nullopt when the agent took the token, else
// why not: "token refused" (401 or 403), the call's failure, "the stored token cannot be
// decrypted", or "unexpected answer (HTTP n)". Thread-safe.
std::optional<std::string> CheckAgentToken(ServerContext& ctx, const Agent& agent);

// Runs `probe(i)` for every i below `count`, at most `atOnce` at the same time, and returns when
// all have ended. `probe` must be thread-safe.
void RunConcurrently(size_t count, size_t atOnce, const std::function<void(size_t)>& probe);

}  // namespace pv::server
