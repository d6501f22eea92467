// The agent registry pages: the list with the live check of every agent, adding, editing and
// deleting an agent, and the rules their forms follow. Every handler sits behind access control.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.h"
#include "server/context/server_context.h"

namespace pv::server {

// The marker shown instead of a stored token that does not decrypt.
inline constexpr const char* kInvalidTokenMarker = "[INVALID TOKEN DETECTED]";

// One or more characters, each an ASCII letter, digit, ".", "-" or "_" (fqdn and authtoken).
bool IsValidHostOrToken(std::string_view value);

// A decimal integer: optional "+" or "-", then digits only, within the 64-bit range.
std::optional<long long> ParseDecimal(std::string_view text);

// A port number written as decimal text from 1 to 65535 (leading zeros and "+" allowed).
bool IsValidPort(std::string_view text);

// One more than the largest numeric ID of `agents` that is 1 or more; "1" when there is none.
std::string NextAgentID(const std::vector<Agent>& agents);

// GET "/agentadmin": every configured agent, probed at the same time (at most 32 at once, 2 s
// each), with its state up, down or the failure text; non-empty reported names, descriptions
// and versions are written back and saved once. Without a logged-in session: 403, "/login".
void listAgents(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET "/agentadmin/add": the form; POST: fields "fqdn", "port", "authtoken" checked in that
// order, then the agent appended with the next ID, the token sealed, and the state "pending".
void addAgent(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET and POST "/agentadmin/{agentID}/edit": the form, and changing the agent's host, port and
// (when given) token; a successful edit clears the recorded key pin.
void editAgent(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET "/agentadmin/{agentID}/delete": removes the agent at once.
void delAgent(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
