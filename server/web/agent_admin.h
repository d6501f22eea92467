// The agent registry pages: the list with the live check of every agent, adding, editing and
// deleting an agent, and the rules their forms follow. Every handler sits behind access control.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.h"
#include "common/json/json.h"
#include "server/context/server_context.h"

namespace pv::server {

// The marker shown instead of a stored token that does not decrypt.
inline constexpr const char* kInvalidTokenMarker = "[INVALID TOKEN DETECTED]";

// One row of the agent list: the agent as stored (its token replaced by the marker or nothing)
// and what the listing and the server's calls found.
struct AgentListRow {
  std::string ID, Name, Description, Version, FQDN, Port, AuthToken, State, TLSPin;
  std::string StateReason;  // why the live check failed, in words
  bool TokenRefused = false;  // the last authorised call was refused (401 or 403)
  std::string TokenNote;      // which call it was ("at the token check")
  std::string TokenAt;        // and when (RFC 3339)
};
constexpr auto jsonFields(const AgentListRow*) {
  using S = AgentListRow;
  using json::field;
  return std::make_tuple(field("ID", &S::ID), field("Name", &S::Name), field("Description", &S::Description),
                         field("Version", &S::Version), field("FQDN", &S::FQDN), field("Port", &S::Port),
                         field("AuthToken", &S::AuthToken), field("State", &S::State), field("TLSPin", &S::TLSPin),
                         field("StateReason", &S::StateReason), field("TokenRefused", &S::TokenRefused),
                         field("TokenNote", &S::TokenNote), field("TokenAt", &S::TokenAt));
}

// The row of `agent` as stored, before any check (its token member empty).
AgentListRow ListRowOf(const Agent& agent);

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
