// The server's settings records, its config.json file, the start-up steps that read and migrate
// it, and the configuration lock through which every later reader and changer goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "common/json/records.h"
#include "common/secrets/config_text.h"
#include "common/base/result.h"

namespace pv::server {

// One entry of the agent registry. TLSPin is the SHA-256 of the agent's public key in libcurl's
// "sha256//" form, recorded at the first successful call; it is kept last in the record.
struct Agent {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Version;
  std::string FQDN;
  std::string Port;
  std::string AuthToken;
  std::string ConnectionType;
  std::string State;
  std::string TLSPin;
};

constexpr auto jsonFields(const Agent*) {
  using A = Agent;
  using json::field;
  return std::make_tuple(field("ID", &A::ID), field("Name", &A::Name), field("Description", &A::Description),
                         field("Version", &A::Version), field("FQDN", &A::FQDN), field("Port", &A::Port),
                         field("AuthToken", &A::AuthToken), field("ConnectionType", &A::ConnectionType),
                         field("State", &A::State), field("TLSPin", &A::TLSPin));
}

// An API token of a user, as stored: never the token itself, only its keyed hash. Times are
// seconds since 1970 (UTC); LastUsed is 0 until the token is first used, and is written back at
// most every few minutes (server/context/api_tokens.h).
struct ApiToken {
  std::string ID;    // public, names the token in lists and revoke paths
  std::string Name;  // the owner's label
  std::string Scope;  // "read", "run" or "admin"
  std::string Hash;  // hex HMAC-SHA256 of the token under the token-hash key
  std::int64_t Created = 0;
  std::int64_t Expires = 0;
  std::int64_t LastUsed = 0;
};

constexpr auto jsonFields(const ApiToken*) {
  using T = ApiToken;
  using json::field;
  return std::make_tuple(field("ID", &T::ID), field("Name", &T::Name), field("Scope", &T::Scope),
                         field("Hash", &T::Hash), field("Created", &T::Created), field("Expires", &T::Expires),
                         field("LastUsed", &T::LastUsed));
}

// A user of the server: the original login name and stored password, then its role
// ("administrator", "operator" or "viewer"; empty in files from before roles, which is an
// administrator) and its API tokens.
struct ServerUser {
  std::string Username;
  std::string Password;
  std::string Role;
  std::vector<ApiToken> Tokens;

  ServerUser() = default;
  ServerUser(std::string username, std::string password, std::string role = "")
      : Username(std::move(username)), Password(std::move(password)), Role(std::move(role)) {}
  ServerUser(const User& u) : Username(u.Username), Password(u.Password) {}  // NOLINT: a user of the original form
};

constexpr auto jsonFields(const ServerUser*) {
  using U = ServerUser;
  using json::field;
  return std::make_tuple(field("Username", &U::Username), field("Password", &U::Password), field("Role", &U::Role),
                         field("Tokens", &U::Tokens));
}

// The original credential check over server users (their role and tokens play no part).
bool validateCreds(const std::vector<ServerUser>& users, std::string_view username, std::string_view password);

// The server's configuration: the content of config.json with the defaults it holds before the
// file is read. The field order is the file's key order.
struct Configuration {
  std::string ID;
  std::string Name = "Pathvaen";
  std::string Description = "Pathvane Server";
  std::string PVServerFQDN = "localhost";
  std::string PVServerPort = "8443";
  std::string PVServerToken = "default";
  std::optional<std::vector<Agent>> Agents;
  std::vector<ServerUser> Users;
};

constexpr auto jsonFields(const Configuration*) {
  using C = Configuration;
  using json::field;
  return std::make_tuple(field("ID", &C::ID), field("Name", &C::Name), field("Description", &C::Description),
                         field("pvServerFQDN", &C::PVServerFQDN), field("pvServerPort", &C::PVServerPort),
                         field("pvServerToken", &C::PVServerToken), field("Agents", &C::Agents),
                         field("Users", &C::Users));
}

// The defaults, with the seeded user "admin" holding `initialPassword` in clear.
Configuration DefaultConfiguration(const std::string& initialPassword);

// config.json is read by the kit's rules (missing, unreadable, invalid).
using pv::ApplyConfigText;
using pv::ConfigFileState;
using pv::ReadConfigFile;
using pv::ReadConfigText;

// Brings the secrets into their stored forms: clear passwords to "{HASH}" bcrypt, clear agent
// tokens and the server token to "{CRYPT}" under `cryptKey`, a server token "default" to a new
// 32-character token, an ID that is empty or "default" to a new UUID. Returns whether anything
// changed. Failures are logged and leave that value unchanged.
bool MigrateSecrets(Configuration& cfg, std::string_view cryptKey, int bcryptCost = 14);

// Gives every user stored without a role (a file from before roles) the administrator's, written
// at the next save; logs each user whose "Role" names no role ("User <name> has the unknown role
// "<role>": it acts as a viewer"), keeping that text as it is.
void SettleRoles(Configuration& cfg);

// The file form of config.json: indented JSON, keys in record order, no final newline.
std::string ConfigFileText(const Configuration& cfg);

// The agent the look-up rule picks: the last one in `agents` whose ID is `id` byte for
// byte; nullptr when none is. Every look-up of an agent by its ID goes through here.
const Agent* FindAgent(const std::vector<Agent>& agents, std::string_view id);

// --- The live configuration and its lock -------------------------------------------------------
// One mutex guards the live configuration and its file. Callers never hold it across a network
// call or while taking another lock: they copy out what they need, or change and save in one go.
class ConfigStore {
 public:
  // Sets the live configuration and where saves go (an empty path: saves are skipped, for tests
  // that keep nothing); `previous` tells whether the file on disk was found invalid, so that the
  // first save keeps it aside. Start-up only, before the store is shared.
  void Install(Configuration cfg, std::filesystem::path file, ConfigFileState previous);

  // Calls `read` with the live configuration under the lock and returns what it returns.
  template <class F>
  auto Read(F&& read) const -> decltype(read(std::declval<const Configuration&>()));

  // A copy of the live configuration, taken under the lock.
  Configuration Snapshot() const;

  // A copy of the registry (empty when there is none), and of the agent FindAgent picks.
  std::vector<Agent> Agents() const;
  std::optional<Agent> AgentByID(std::string_view id) const;

  // Calls `change` with the live configuration under the lock; when it returns true, saves the
  // configuration under the same holding (see Save). A save that fails undoes the change in
  // memory too, so that nothing claims what the file does not hold, and returns the error
  // ("Unable to save config.json:" and the reason). `change` must not block.
  Status Update(const std::function<bool(Configuration&)>& change);

  // Writes the live configuration to config.json (atomically, mode 0600) and logs
  // "Saved config.json", or logs "Unable to save config.json:" and the error and returns it; the
  // configuration in memory stays as it is either way. A file that was found invalid is first
  // kept aside as config.json.invalid (or a numbered name) and the log names it. Takes the lock.
  Status Save();

 private:
  void withConfig(const std::function<void(const Configuration&)>& read) const;
  Status saveLocked();

  mutable std::mutex mu_;
  Configuration cfg_;                // guarded by mu_
  std::filesystem::path file_;       // set at start
  ConfigFileState state_ = ConfigFileState::kRead;  // guarded by mu_
};

template <class F>
auto ConfigStore::Read(F&& read) const -> decltype(read(std::declval<const Configuration&>())) {
  using R = decltype(read(std::declval<const Configuration&>()));
  if constexpr (std::is_void_v<R>) {
    withConfig(read);
  } else {
    std::optional<R> out;
    withConfig([&](const Configuration& c) { out.emplace(read(c)); });
    return std::move(*out);
  }
}

}  // namespace pv::server
