// Reading, migrating and saving the agent's config.json.
#include "agent/agent_config.h"

#include "common/secrets/basicauth.h"
#include "common/platform/config_file.h"
#include "common/base/process_log.h"

namespace pv::agent {

// Holds the record's defaults, AuthToken "default" included, until start-up assigns the
// configuration it has built.
Configuration Config;

// The password stays in clear here; MigrateSecrets hashes it later, after the file's text has been
// applied over these defaults.
Configuration DefaultConfiguration(const std::string& initialPassword) {
  Configuration cfg;
  cfg.InternalUsers = std::vector<User>{User{"restuser", initialPassword}};
  return cfg;
}

bool MigrateSecrets(Configuration& cfg, std::string_view cryptKey, int bcryptCost) {
  // Without a user list the && stops before the dereference and nothing counts as changed.
  bool changed = cfg.InternalUsers && HashClearPasswords(*cfg.InternalUsers, bcryptCost);
  // Only the prefix tells a sealed token from a clear one, so a value starting with the marker is
  // left alone whatever follows it. An empty token stays empty.
  if (!cfg.pvServerToken.empty() && !cfg.pvServerToken.starts_with(kCryptMarker)) {
    auto sealed = EncryptEncoded(cfg.pvServerToken, cryptKey);
    if (!sealed.ok()) {
      Log("Unable to encrypt pvServerToken:" + sealed.message());
    } else {
      cfg.pvServerToken = std::move(*sealed);
      changed = true;
    }
  }
  // The match is exact: "Default" is kept as an ordinary token.
  if (cfg.AuthToken == "default") {
    cfg.AuthToken = GenerateSecureToken(32);
    changed = true;
  }
  return changed;
}

std::string ConfigFileText(const Configuration& cfg) { return json::EncodeIndented(cfg); }

void saveConfig(const std::filesystem::path& file, const Configuration& cfg, ConfigFileState previous) {
  // Only an invalid file needs keeping aside; after kRead or kMissing the write goes ahead
  // directly.
  if (previous == ConfigFileState::kInvalid) {
    auto aside = KeepAside(file);
    if (!aside.ok()) {
      // Never replace content we could not keep.
      Log("Unable to save config.json:" + aside.message());
      return;
    }
    Log("Kept the unreadable config.json as " + aside->string());
  }
  Status s = WriteFileAtomic(file, ConfigFileText(cfg), 0600);
  if (!s.ok()) {
    Log("Unable to save config.json:" + s.message());
    return;
  }
  Log("Saved config.json");
}

void Init(const Configuration& cfg, std::string_view cryptKey) {
  // The decrypted text serves only as a check and is dropped; the configuration keeps the sealed
  // form.
  auto clear = DecryptEncoded(cfg.pvServerToken, cryptKey);
  if (clear.ok()) return;
  if (clear.error().kind == ErrorKind::kInvalid)
    Trace("Unable to decode pvServerToken: " + clear.message());
  else
    Log("Unable to decrypt pvServerToken:" + clear.message());
}

}  // namespace pv::agent
