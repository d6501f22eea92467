// The server's settings records, its config.json file, the start-up steps that read and migrate
// it, and the configuration lock through which every later reader and changer goes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "common/json/records.h"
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
  std::vector<User> Users;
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

// What reading config.json found.
enum class ConfigFileState {
  kRead,        // read and applied
  kMissing,     // does not exist; defaults kept
  kInvalid,     // not valid JSON (nothing applied) or a wrong-typed value (skipped)
};

// The bytes of config.json, or nullopt when it does not exist. Error: the file exists but cannot
// be read (permissions, a folder in its place): start-up must then stop without writing anything.
Result<std::optional<std::string>> ReadConfigText(const std::filesystem::path& file);

// Lays the file's text over `cfg` by the file's lenient rules; nullopt (no file) keeps the
// defaults. Logs "config.json is missing" or "config.json is invalid".
ConfigFileState ApplyConfigText(const std::optional<std::string>& text, Configuration& cfg);

// ReadConfigText, then ApplyConfigText; `cfg` is unchanged on an error.
Result<ConfigFileState> ReadConfigFile(const std::filesystem::path& file, Configuration& cfg);

// Brings the secrets into their stored forms: clear passwords to "{HASH}" bcrypt, clear agent
// tokens and the server token to "{CRYPT}" under `cryptKey`, a server token "default" to a new
// 32-character token, an ID that is empty or "default" to a new UUID. Returns whether anything
// changed. Failures are logged and leave that value unchanged.
bool MigrateSecrets(Configuration& cfg, std::string_view cryptKey, int bcryptCost = 14);

// The file form of config.json: indented JSON, keys in record order, no final newline.
std::string ConfigFileText(const Configuration& cfg);

// --- The live configuration and its lock -------------------------------------------------------
// One mutex guards the live configuration and its file. Callers never hold it across a network
// call or while taking another lock: they copy out what they need, or change and save in one go.

// Sets the live configuration and where saves go; `previous` tells whether the file on disk was
// found invalid, so that the first save keeps it aside. Start-up only, before serving.
void InstallConfig(Configuration cfg, std::filesystem::path file, ConfigFileState previous);

// Calls `read` with the live configuration under the lock and returns what it returns.
template <class F>
auto ReadConfig(F&& read) -> decltype(read(std::declval<const Configuration&>()));

// A copy of the live configuration, taken under the lock.
Configuration ConfigSnapshot();

// Calls `change` with the live configuration under the lock; when it returns true, saves the
// configuration under the same holding (see saveConfig). `change` must not block.
void UpdateConfig(const std::function<bool(Configuration&)>& change);

// Writes the live configuration to config.json (atomically, mode 0600) and logs
// "Saved config.json", or logs "Unable to save config.json:" and the error; the configuration
// in memory stays as it is either way. A file that was found invalid is first kept aside as
// config.json.invalid (or a numbered name) and the log names it. Takes the lock itself.
void saveConfig();

namespace detail {
// The lock's holder; templates above go through it.
void withConfig(const std::function<void(const Configuration&)>& read);
}  // namespace detail

template <class F>
auto ReadConfig(F&& read) -> decltype(read(std::declval<const Configuration&>())) {
  using R = decltype(read(std::declval<const Configuration&>()));
  if constexpr (std::is_void_v<R>) {
    detail::withConfig(read);
  } else {
    std::optional<R> out;
    detail::withConfig([&](const Configuration& c) { out.emplace(read(c)); });
    return std::move(*out);
  }
}

}  // namespace pv::server
