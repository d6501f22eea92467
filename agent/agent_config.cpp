// Reading, migrating and saving the agent's config.json.
#include "agent/agent_config.h"

#include "common/base/base64.h"
#include "common/secrets/basicauth.h"
#include "common/platform/config_file.h"
#include "common/base/process_log.h"

namespace pv::agent {

Configuration Config;

Configuration DefaultConfiguration(const std::string& initialPassword) {
  Configuration cfg;
  cfg.InternalUsers = std::vector<User>{User{"restuser", initialPassword}};
  return cfg;
}

Result<std::optional<std::string>> ReadConfigText(const std::filesystem::path& file) {
  auto text = ReadWholeFile(file);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  if (text.error().kind == ErrorKind::kMissing) return std::optional<std::string>();
  return Error{"Unable to read config.json:" + text.message()};
}

ConfigFileState ApplyConfigText(const std::optional<std::string>& text, Configuration& cfg) {
  if (!text) {
    Log("config.json is missing");
    return ConfigFileState::kMissing;
  }
  json::LenientReport report = json::DecodeLenient(*text, cfg);
  if (!report.ok) {
    Log("config.json is invalid");
    return ConfigFileState::kInvalid;
  }
  return ConfigFileState::kRead;
}

bool MigrateSecrets(Configuration& cfg, std::string_view cryptKey, int bcryptCost) {
  bool changed = false;
  if (cfg.InternalUsers) {
    for (User& user : *cfg.InternalUsers) {
      if (user.Password.empty() || user.Password.starts_with(kHashMarker)) continue;
      auto hash = HashPassword(user.Password, bcryptCost);
      if (!hash.ok()) {
        Log("Failed to generate hash for password");
        continue;
      }
      user.Password = std::string(kHashMarker) + *hash;
      changed = true;
    }
  }
  if (!cfg.pvServerToken.empty() && !cfg.pvServerToken.starts_with(kCryptMarker)) {
    auto sealed = Encrypt(cfg.pvServerToken, cryptKey);
    if (!sealed.ok()) {
      Log("Unable to encrypt pvServerToken:" + sealed.message());
    } else {
      cfg.pvServerToken = std::string(kCryptMarker) + Base64Encode(*sealed);
      changed = true;
    }
  }
  if (cfg.AuthToken == "default") {
    cfg.AuthToken = GenerateSecureToken(32);
    changed = true;
  }
  return changed;
}

std::string ConfigFileText(const Configuration& cfg) { return json::EncodeIndented(cfg); }

void saveConfig(const std::filesystem::path& file, const Configuration& cfg, ConfigFileState previous) {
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
  std::string_view token = cfg.pvServerToken;
  if (IsEncrypted(token)) token.remove_prefix(kCryptMarker.size());
  auto sealed = Base64Decode(token);
  if (!sealed.ok()) {
    Trace("Unable to decode pvServerToken: " + sealed.message());
    return;
  }
  auto clear = Decrypt(*sealed, cryptKey);
  if (!clear.ok()) Log("Unable to decrypt pvServerToken:" + clear.message());
}

}  // namespace pv::agent
