// Probing agents' "/info".
#include "server/dispatch/agent_probe.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "server/dispatch/agent_client.h"

namespace pv::server {

// Asks agents for their details, checks that they accept their stored token, and spreads such
// probes over threads. getAgentInfo starts from placeholder details and replaces them only after a
// successful call and decode; otherwise it fills in `failure` and `reason`.
ProbeResult getAgentInfo(ServerContext& ctx, const Agent& agent) {
  ProbeResult result;
  result.info = ResultInfo{"Unknown", "Unknown", "", "Unkown"};
  AgentCall call;
  call.path = "/info";
  call.limit = kProbeLimit;
  client::Answer answer = CallAgent(ctx.config, agent, call);
  if (!answer.ok()) {
    result.failure = answer.error;
    result.reason = CallFailureReason(answer).value_or(answer.error);
    return result;
  }
  // Decoded into a copy, so a failed decode leaves the placeholders in `result` untouched.
  ResultInfo read = result.info;
  json::LenientReport report = json::DecodeLenient(answer.body, read);
  if (!report.ok) {
    result.failure = report.error;
    result.reason = "not JSON: " + report.error;
    return result;
  }
  result.info = std::move(read);
  return result;
}

std::optional<std::string> CheckAgentToken(ServerContext& ctx, const Agent& agent) {
  Result<std::string> token = AgentClearToken(ctx, agent.AuthToken);
  if (!token.ok()) return "the stored token cannot be decrypted";
  AgentCall call;
  call.path = "/rest/v1/";
  call.bearerToken = *token;
  call.limit = kProbeLimit;
  call.cancel = &ctx.stopping;
  call.by = "token check";
  client::Answer answer = CallAgent(ctx, agent, call);
  // Covers failed calls and 401 or 403; other statuses outside 200 to 299, such as 404, fall to
  // the next check.
  if (std::optional<std::string> reason = CallFailureReason(answer)) return reason;
  if (answer.status < 200 || answer.status > 299) return "unexpected answer (HTTP " + std::to_string(answer.status) + ")";
  return std::nullopt;
}

// Workers draw indices from one atomic counter, so each index is handed out once and a slow probe
// holds up just its own thread. With count 5 and atOnce 3, two threads start beside the caller;
// atOnce 0 acts as 1.
void RunConcurrently(size_t count, size_t atOnce, const std::function<void(size_t)>& probe) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) probe(i);
  };
  size_t threads = std::min(count, std::max<size_t>(atOnce, 1));
  std::vector<std::thread> pool;
  pool.reserve(threads);
  // The calling thread is one of the workers; when no further thread can be made, the ones
  // running take the remaining probes.
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  worker();
  // The workers use `next` and `probe` by reference, so they must finish before this returns.
  for (std::thread& t : pool) t.join();
}

}  // namespace pv::server
