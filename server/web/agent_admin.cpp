// The agent registry pages.
#include "server/web/agent_admin.h"

#include <charconv>
#include <optional>

#include "common/base/process_log.h"
#include "server/jobs/job_record.h"
#include "server/dispatch/agent_client.h"
#include "server/dispatch/agent_probe.h"
#include "server/web/forms.h"
#include "server/web/page_steps.h"

namespace pv::server {
namespace {

constexpr const char* kAgentList = "/agentadmin";
constexpr const char* kInvalidAgent = "Failed: Invalid Agent";

struct AgentListPagedata {
  pageInfo Pageinfo;
  std::vector<AgentListRow> Rows;
};
constexpr auto jsonFields(const AgentListPagedata*) {
  using S = AgentListPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Rows", &S::Rows));
}

struct AgentPagedata {
  pageInfo Pageinfo;
  Agent Agentinfo;
};
constexpr auto jsonFields(const AgentPagedata*) {
  using S = AgentPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Agentinfo", &S::Agentinfo));
}

// The position of the agent FindAgent picks (the last one whose ID is `id` byte for byte).
std::optional<size_t> findAgent(const Configuration& cfg, const std::string& id) {
  const Agent* found = cfg.Agents ? FindAgent(*cfg.Agents, id) : nullptr;
  if (!found) return std::nullopt;
  return static_cast<size_t>(found - cfg.Agents->data());
}

std::string editPath(const std::string& id) { return "/agentadmin/" + http::PercentEncode(id) + "/edit"; }

// The fields of the add and edit forms, checked in the order of their messages.
struct AgentForm {
  std::string fqdn, port, authtoken;
};

// The flash of the first field that fails, or nullopt. `tokenOptional`: an empty token passes.
std::optional<std::string> checkForm(const AgentForm& f, bool tokenOptional) {
  if (!IsValidHostOrToken(f.fqdn)) return "Failed: Invalid FQDN (Must be hostname, FQDN or IP Address).";
  if (!IsValidPort(f.port)) return "Failed: Invalid Port Number.";
  if (!(tokenOptional && f.authtoken.empty()) && !IsValidHostOrToken(f.authtoken))
    return "Failed: Invalid AuthToken provided.";
  return std::nullopt;
}

constexpr const char* kEncryptFailed = "Failed: Unable to encrypt AuthToken provided.";

void renderAgentForm(const ServerContext& ctx, http::ResponseWriter& w, Session& session, const PageTemplates& set,
                     Page page, Agent agent) {
  AgentPagedata data{InitialPageInfo(page), std::move(agent)};
  FinishLoggedInPage(ctx, w, session, set, data);
}

// Checks the token of an agent just saved, and queues what the check found when the agent did
// not take it: the agent stays registered, and the list marks it.
void flashTokenCheck(ServerContext& ctx, Session& session, const Agent& agent) {
  const std::optional<std::string> failed = CheckAgentToken(ctx, agent);
  if (!failed) return;
  if (*failed == "token refused") {
    AddFlash(session, "Failed: agent " + agent.ID + " refused its token: tests on it will fail until the token "
                      "matches AuthToken in the agent's config.json");
  } else {
    AddFlash(session, "Failed: the token of agent " + agent.ID + " could not be checked: " + *failed);
  }
}

AgentForm readAgentForm(const Form& form) { return {form.Get("fqdn"), form.Get("port"), form.Get("authtoken")}; }

}  // namespace

AgentListRow ListRowOf(const Agent& a) {
  AgentListRow row;
  row.ID = a.ID;
  row.Name = a.Name;
  row.Description = a.Description;
  row.Version = a.Version;
  row.FQDN = a.FQDN;
  row.Port = a.Port;
  row.State = a.State;
  row.TLSPin = a.TLSPin;
  return row;
}

bool IsValidHostOrToken(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<long long> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading "-" but not "+".
  std::string_view number = text[0] == '+' ? digits : text;
  long long value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

bool IsValidPort(std::string_view text) {
  auto n = ParseDecimal(text);
  return n && *n >= 1 && *n <= 65535;
}

std::string NextAgentID(const std::vector<Agent>& agents) {
  unsigned long long candidate = 1;  // unsigned: one more than the largest 64-bit ID still fits
  for (const Agent& a : agents) {
    auto id = ParseDecimal(a.ID);
    if (id && *id > 0 && static_cast<unsigned long long>(*id) >= candidate)
      candidate = static_cast<unsigned long long>(*id) + 1;
  }
  return std::to_string(candidate);
}

void listAgents(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  auto set = LoadLoggedInPage(w, session, Page::AgentList);
  if (!set) return;
  AgentListPagedata data{InitialPageInfo(Page::AgentList), {}};
  const std::vector<Agent> agents = ctx.config.Agents();

  std::vector<size_t> probed;  // rows whose token opens
  for (size_t i = 0; i < agents.size(); ++i) {
    AgentListRow& row = data.Rows.emplace_back(ListRowOf(agents[i]));
    bool sealed = agents[i].AuthToken.find("{CRYPT}") != std::string::npos;
    bool opens = sealed && AgentClearToken(ctx, agents[i].AuthToken).ok();
    row.AuthToken = sealed && !opens ? kInvalidTokenMarker : "";
    if (opens) probed.push_back(i);
  }
  // Probes run at the same time, without the configuration lock: a listing of many silent
  // agents takes about one probe's limit instead of one limit per agent. An agent that answers
  // has its token checked as well.
  std::vector<ProbeResult> results(probed.size());
  std::vector<std::optional<std::string>> tokenChecks(probed.size());
  RunConcurrently(probed.size(), kMaxProbesAtOnce, [&](size_t k) {
    results[k] = getAgentInfo(ctx, agents[probed[k]]);
    if (!results[k].failure) tokenChecks[k] = CheckAgentToken(ctx, agents[probed[k]]);
  });

  for (size_t k = 0; k < probed.size(); ++k) {
    AgentListRow& row = data.Rows[probed[k]];
    const ProbeResult& p = results[k];
    if (p.failure) {
      row.State = "down";
      row.StateReason = p.reason;
    } else {
      row.State = "up";
      row.Name = p.info.name;
      row.Description = p.info.description;
      row.Version = p.info.version;
      if (tokenChecks[k] && *tokenChecks[k] != "token refused") row.StateReason = "token not checked: " + *tokenChecks[k];
    }
    // What the last authorised call learnt, this listing's check or an earlier job's call.
    if (std::optional<TokenVerdict> v = ctx.tokenVerdicts.Of(agents[probed[k]]); v && v->refused) {
      row.TokenRefused = true;
      row.TokenNote = "at the " + v->by;
      row.TokenAt = FormatJobTime(v->at);
    }
  }
  // Write-back: only into the agent that still sits at the row's position with the row's ID,
  // only non-empty values; one save for the whole listing (a failed one is logged and undone: the
  // rows shown are this listing's own).
  (void)ctx.config.Update([&](Configuration& c) {
    bool marked = false;
    for (size_t k = 0; k < probed.size(); ++k) {
      const size_t i = probed[k];
      if (results[k].failure || !c.Agents || i >= c.Agents->size()) continue;
      Agent& live = (*c.Agents)[i];
      if (live.ID != data.Rows[i].ID) continue;
      const ResultInfo& info = results[k].info;
      for (auto [value, field] : {std::pair{&info.name, &live.Name}, std::pair{&info.description, &live.Description},
                                  std::pair{&info.version, &live.Version}}) {
        if (value->empty()) continue;
        *field = *value;
        marked = true;
      }
    }
    return marked;
  });
  FinishLoggedInPage(ctx, w, session, *set, data);
}

void addAgent(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  if (r.method == "GET") {
    auto set = LoadLoggedInPage(w, session, Page::AddAgent);
    if (!set) return;
    renderAgentForm(ctx, w, session, *set, Page::AddAgent, Agent{});
    return;
  }
  Form form;
  if (!ReadFormOrAnswer(w, r, form)) return;
  AgentForm f = readAgentForm(form);
  if (auto failed = checkForm(f, false)) return FlashAndRedirect(ctx, w, session, *failed, "/agentadmin/add");
  auto sealed = SealAgentToken(ctx, f.authtoken);
  if (!sealed.ok()) return FlashAndRedirect(ctx, w, session, kEncryptFailed, "/agentadmin/add");
  Agent agent;
  Status saved = ctx.config.Update([&](Configuration& c) {
    if (!c.Agents) c.Agents.emplace();
    agent.ID = NextAgentID(*c.Agents);
    agent.FQDN = f.fqdn;
    agent.Port = f.port;
    agent.AuthToken = *sealed;
    agent.ConnectionType = "push";
    agent.State = "pending";
    c.Agents->push_back(agent);
    return true;
  });
  if (!saved.ok()) return FlashAndRedirect(ctx, w, session, "Failed: " + saved.message(), "/agentadmin/add");
  Log("New agent added by " + ActingUser(r, session));
  RecordChange(ctx, r, "agent.add", agent.ID, agent.FQDN + ":" + agent.Port);
  flashTokenCheck(ctx, session, agent);
  FlashAndRedirect(ctx, w, session, "New agent added", kAgentList);
}

void editAgent(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  const std::string id = r.vars["agentID"];
  if (r.method == "GET") {
    auto set = LoadLoggedInPage(w, session, Page::EditAgent);
    if (!set) return;
    std::optional<Agent> agent = ctx.config.AgentByID(id);
    if (!agent) return FlashAndRedirect(ctx, w, session, kInvalidAgent, kAgentList);
    agent->AuthToken = AgentClearToken(ctx, agent->AuthToken).ok() ? "" : kInvalidTokenMarker;
    renderAgentForm(ctx, w, session, *set, Page::EditAgent, std::move(*agent));
    return;
  }
  Form form;
  if (!ReadFormOrAnswer(w, r, form)) return;
  if (!ctx.config.AgentByID(id)) return FlashAndRedirect(ctx, w, session, kInvalidAgent, kAgentList);
  AgentForm f = readAgentForm(form);
  if (auto failed = checkForm(f, true)) return FlashAndRedirect(ctx, w, session, *failed, editPath(id));
  // The token is sealed before anything changes, so that a failure leaves the agent as it was.
  std::optional<std::string> sealed;
  if (!f.authtoken.empty()) {
    auto s = SealAgentToken(ctx, f.authtoken);
    if (!s.ok()) return FlashAndRedirect(ctx, w, session, kEncryptFailed, editPath(id));
    sealed = std::move(*s);
  }
  std::optional<Agent> updated;
  Status saved = ctx.config.Update([&](Configuration& c) {
    auto i = findAgent(c, id);
    if (!i) return false;  // deleted meanwhile
    Agent& agent = (*c.Agents)[*i];
    agent.FQDN = f.fqdn;
    agent.Port = f.port;
    if (sealed) agent.AuthToken = *sealed;
    // Host, port or token may now name another agent: its key is learnt afresh.
    agent.TLSPin.clear();
    updated = agent;
    return true;
  });
  if (!saved.ok()) return FlashAndRedirect(ctx, w, session, "Failed: " + saved.message(), editPath(id));
  if (!updated) return FlashAndRedirect(ctx, w, session, kInvalidAgent, kAgentList);
  Log("Agent " + id + " updated by " + ActingUser(r, session));
  RecordChange(ctx, r, "agent.edit", id, updated->FQDN + ":" + updated->Port);
  flashTokenCheck(ctx, session, *updated);
  FlashAndRedirect(ctx, w, session, "Agent updated", kAgentList);
}

void delAgent(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  const std::string id = r.vars["agentID"];
  bool deleted = false;
  Status saved = ctx.config.Update([&](Configuration& c) {
    auto i = findAgent(c, id);
    if (!i) return false;
    c.Agents->erase(c.Agents->begin() + static_cast<std::ptrdiff_t>(*i));
    deleted = true;
    return true;
  });
  if (!saved.ok()) return FlashAndRedirect(ctx, w, session, "Failed: " + saved.message(), kAgentList);
  if (!deleted) return FlashAndRedirect(ctx, w, session, kInvalidAgent, kAgentList);
  Log("Agent " + id + " deleted by " + ActingUser(r, session));
  RecordChange(ctx, r, "agent.delete", id);
  FlashAndRedirect(ctx, w, session, "Successfully deleted agent with ID:" + id, kAgentList);
}

}  // namespace pv::server
