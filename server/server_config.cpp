// Reading, migrating and saving the server's config.json, and the lock around the live copy.
#include "server/server_config.h"

#include <cerrno>
#include <mutex>
#include <system_error>

#include "common/base/base64.h"
#include "common/secrets/basicauth.h"
#include "common/platform/config_file.h"
#include "common/base/process_log.h"
#include "common/base/uuid.h"

namespace pv::server {
namespace {

// Holds the live configuration behind one mutex and carries it between memory and config.json. At
// start-up the text is read and laid over the defaults, MigrateSecrets works on that private copy,
// and InstallConfig makes it live without writing it. From then on readers get a copy or a
// callback under the lock, and both ways of saving end in saveLocked, which uses the remembered
// file state to protect an invalid file.
std::mutex gConfigMutex;
Configuration gConfig;
std::filesystem::path gConfigFile;
ConfigFileState gFileState = ConfigFileState::kRead;

// Seals a clear token into its stored form; logs `what` and the error on failure.
bool sealToken(std::string& token, std::string_view cryptKey, const char* what) {
  // Empty and already sealed tokens are left alone, so migrating again at the next start does not
  // seal a token twice.
  if (token.empty() || IsEncrypted(token)) return false;
  auto sealed = Encrypt(token, cryptKey);
  if (!sealed.ok()) {
    Log(std::string("Unable to encrypt ") + what + ":" + sealed.message());
    return false;
  }
  token = std::string(kCryptMarker) + Base64Encode(*sealed);
  return true;
}

// saveConfig with the lock already held.
void saveLocked() {
  if (gFileState == ConfigFileState::kInvalid) {
    std::error_code ec;
    if (std::filesystem::exists(gConfigFile, ec)) {
      auto aside = KeepAside(gConfigFile);
      if (!aside.ok()) {
        // Never replace content that could not be kept.
        Log("Unable to save config.json:" + aside.message());
        // The state stays kInvalid, so the next save tries again to keep the file before writing.
        return;
      }
      Log("Kept the invalid config.json as " + aside->string());
    }
    gFileState = ConfigFileState::kRead;
  }
  Status s = WriteFileAtomic(gConfigFile, ConfigFileText(gConfig), 0600);
  if (!s.ok()) {
    Log("Unable to save config.json:" + s.message());
    return;
  }
  Log("Saved config.json");
}

}  // namespace

Configuration DefaultConfiguration(const std::string& initialPassword) {
  Configuration cfg;
  cfg.Users = {User{"admin", initialPassword}};
  return cfg;
}

Result<std::optional<std::string>> ReadConfigText(const std::filesystem::path& file) {
  auto text = ReadWholeFile(file);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  std::error_code ec;
  bool exists = std::filesystem::exists(file, ec);
  // Only a definite "not there" counts as missing. If the check itself fails, the error is
  // returned, so that defaults are not taken for the content of a file that may exist.
  if (!exists && !ec) return std::optional<std::string>();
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

Result<ConfigFileState> ReadConfigFile(const std::filesystem::path& file, Configuration& cfg) {
  auto text = ReadConfigText(file);
  if (!text.ok()) return text.error();
  return ApplyConfigText(*text, cfg);
}

bool MigrateSecrets(Configuration& cfg, std::string_view cryptKey, int bcryptCost) {
  bool changed = false;
  for (User& user : cfg.Users) {
    if (user.Password.empty() || IsHashed(user.Password)) continue;
    auto hash = HashPassword(user.Password, bcryptCost);
    if (!hash.ok()) {
      Log("Failed to generate hash for password");
      continue;
    }
    user.Password = std::string(kHashMarker) + *hash;
    changed = true;
  }
  if (cfg.Agents) {
    // With |= the call runs for each agent even once `changed` is true; a short-circuiting ||
    // would leave the later tokens clear.
    for (Agent& agent : *cfg.Agents) changed |= sealToken(agent.AuthToken, cryptKey, "AgentToken");
  }
  // Has to come before the server token is sealed below: once sealed, the word "default" would no
  // longer match here and would stay in use as the token.
  if (cfg.PVServerToken == "default") {
    cfg.PVServerToken = GenerateSecureToken(32);
    changed = true;
  }
  if (cfg.ID.empty() || cfg.ID == "default") {
    cfg.ID = NewUUID();
    changed = true;
  }
  changed |= sealToken(cfg.PVServerToken, cryptKey, "pvServerToken");
  return changed;
}

std::string ConfigFileText(const Configuration& cfg) { return json::EncodeIndented(cfg); }

void InstallConfig(Configuration cfg, std::filesystem::path file, ConfigFileState previous) {
  std::lock_guard lock(gConfigMutex);
  gConfig = std::move(cfg);
  gConfigFile = std::move(file);
  gFileState = previous;
}

Configuration ConfigSnapshot() {
  std::lock_guard lock(gConfigMutex);
  return gConfig;
}

void UpdateConfig(const std::function<bool(Configuration&)>& change) {
  std::lock_guard lock(gConfigMutex);
  // `change` must not call ConfigSnapshot, ReadConfig or saveConfig, which take the same
  // non-recursive mutex. When it returns false, its edits stay in memory and reach the file with
  // the next save.
  if (change(gConfig)) saveLocked();
}

void saveConfig() {
  std::lock_guard lock(gConfigMutex);
  saveLocked();
}

namespace detail {
void withConfig(const std::function<void(const Configuration&)>& read) {
  std::lock_guard lock(gConfigMutex);
  // The reference is guarded only during this call, so `read` has to copy out what it needs later.
  read(gConfig);
}
}  // namespace detail

}  // namespace pv::server
