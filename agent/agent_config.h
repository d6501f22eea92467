// The agent's settings record, its config.json file and the start-up steps that read, migrate
// and save it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/base/result.h"
#include "common/json/json.h"
#include "common/json/records.h"

namespace pv::agent {

// The agent's configuration: the content of config.json, with the defaults it holds before the
// file is read. The field order is the file's key order.
struct Configuration {
  std::string UUID;
  std::string Name = "Pathvaen Agent";
  std::string Description = "Provide a meaningful description";
  std::string pvServerFQDN = "localhost";
  std::string pvServerPort = "8443";
  std::string pvServerToken = "Add Pathvane Server Token Here";
  std::string ConnectionType = "push";
  std::string AuthToken = "default";
  std::string AuthType = "internal";
  std::optional<std::vector<User>> InternalUsers;
};

constexpr auto jsonFields(const Configuration*) {
  using C = Configuration;
  using json::field;
  return std::make_tuple(field("UUID", &C::UUID), field("Name", &C::Name), field("Description", &C::Description),
                         field("pvServerFQDN", &C::pvServerFQDN), field("pvServerPort", &C::pvServerPort),
                         field("pvServerToken", &C::pvServerToken), field("ConnectionType", &C::ConnectionType),
                         field("AuthToken", &C::AuthToken), field("AuthType", &C::AuthType),
                         field("InternalUsers", &C::InternalUsers));
}

// The live configuration the request handlers read. Complete before serving starts and never
// changed afterwards, so handlers read it without a lock.
extern Configuration Config;

// The defaults, with the seeded internal user "restuser" holding `initialPassword` in clear.
Configuration DefaultConfiguration(const std::string& initialPassword);

// What reading config.json found.
enum class ConfigFileState {
  kRead,        // read and applied
  kMissing,     // could not be opened; defaults kept
  kInvalid,     // not valid JSON (nothing applied) or a wrong-typed value (skipped)
};

// The text of config.json, or nullopt when it does not exist. Errors: it exists but cannot be
// read, as "Unable to read config.json:" and the reason naming the path; start-up stops then,
// before anything is written, so that the file's content is never replaced by the defaults.
Result<std::optional<std::string>> ReadConfigText(const std::filesystem::path& file);

// Applies config.json's text over `cfg` with the lenient rules of the file (keys in any letter
// case, unknown keys ignored, wrong-typed values skipped). Logs "config.json is missing" (no
// text) or "config.json is invalid".
ConfigFileState ApplyConfigText(const std::optional<std::string>& text, Configuration& cfg);

// Brings the secrets into their stored forms: clear passwords to "{HASH}" bcrypt, a clear
// pvServerToken to "{CRYPT}" under `cryptKey`, AuthToken "default" to a new 32-character token.
// Returns whether anything changed. Failures are logged and leave that value unchanged.
bool MigrateSecrets(Configuration& cfg, std::string_view cryptKey, int bcryptCost = 14);

// The file form of config.json: indented JSON, keys in record order, no final newline.
std::string ConfigFileText(const Configuration& cfg);

// Writes config.json (atomically, mode 0600) and logs "Saved config.json", or logs
// "Unable to save config.json:" and the error. A file that was found invalid is first kept aside
// under another name, so the operator's content is never lost.
void saveConfig(const std::filesystem::path& file, const Configuration& cfg, ConfigFileState previous);

// Checks that the stored server token decodes and decrypts under `cryptKey`; reports a failure
// (decoding on standard output, decryption in the log) and otherwise says nothing.
void Init(const Configuration& cfg, std::string_view cryptKey);

}  // namespace pv::agent
