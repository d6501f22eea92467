// Reading, migrating and saving the server's config.json, and the lock around the live copy.
#include "server/config/server_config.h"

#include <cerrno>
#include <system_error>

#include "common/secrets/basicauth.h"
#include "common/platform/config_file.h"
#include "common/base/process_log.h"
#include "common/base/uuid.h"
#include "server/config/roles.h"

namespace pv::server {
namespace {

// Seals a clear token into its stored form; logs `what` and the error on failure.
bool sealToken(std::string& token, std::string_view cryptKey, const char* what) {
  // An empty token stays empty and a sealed one is not sealed twice, which is what makes
  // MigrateSecrets repeatable at each start.
  if (token.empty() || IsEncrypted(token)) return false;
  auto sealed = EncryptEncoded(token, cryptKey);
  if (!sealed.ok()) {
    Log(std::string("Unable to encrypt ") + what + ":" + sealed.message());
    return false;
  }
  // The clear token is replaced only once encryption has succeeded, so a failure leaves it as it
  // was.
  token = std::move(*sealed);
  return true;
}

}  // namespace

Configuration DefaultConfiguration(const std::string& initialPassword) {
  Configuration cfg;
  cfg.Users = {ServerUser{"admin", initialPassword, "administrator"}};
  return cfg;
}

bool MigrateSecrets(Configuration& cfg, std::string_view cryptKey, int bcryptCost) {
  bool changed = false;
  for (ServerUser& user : cfg.Users) {
    // HashClearPasswords works on a list of User, so each server user goes through a list of one.
    // Only the password is copied back; the role and API tokens are not touched.
    std::vector<User> one{User{user.Username, user.Password}};
    if (HashClearPasswords(one, bcryptCost)) {
      user.Password = one[0].Password;
      changed = true;
    }
  }
  if (cfg.Agents) {
    // The |= operator evaluates the call each time. Written as changed || sealToken(...), sealing
    // would stop after the first change.
    for (Agent& agent : *cfg.Agents) changed |= sealToken(agent.AuthToken, cryptKey, "AgentToken");
  }
  // This must come before the sealing below: once encrypted, the text would no longer equal
  // "default" and the placeholder word would stay in use as the token.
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

bool validateCreds(const std::vector<ServerUser>& users, std::string_view username, std::string_view password) {
  std::vector<User> plain;
  // Only the name and password are handed on, in the same order as the stored users.
  for (const ServerUser& u : users) plain.push_back(User{u.Username, u.Password});
  return pv::validateCreds(plain, username, password);
}

void SettleRoles(Configuration& cfg) {
  for (ServerUser& u : cfg.Users) {
    if (u.Role.empty()) u.Role = RoleName(Role::Administrator);
    if (!ParseRole(u.Role)) Log("User " + u.Username + " has the unknown role \"" + u.Role + "\": it acts as a viewer");
  }
}

std::string ConfigFileText(const Configuration& cfg) { return json::EncodeIndented(cfg); }

const Agent* FindAgent(const std::vector<Agent>& agents, std::string_view id) {
  const Agent* found = nullptr;
  // There is no early exit, so a later duplicate wins: with the IDs "1", "2", "1" a look-up of "1"
  // gives the third entry.
  for (const Agent& a : agents)
    if (a.ID == id) found = &a;
  return found;
}

void ConfigStore::Install(Configuration cfg, std::filesystem::path file, ConfigFileState previous) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
  file_ = std::move(file);
  state_ = previous;
}

Configuration ConfigStore::Snapshot() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

std::vector<Agent> ConfigStore::Agents() const {
  std::lock_guard lock(mu_);
  // A missing registry and an empty one look the same to the caller, though the file tells them
  // apart as null and [].
  return cfg_.Agents.value_or(std::vector<Agent>{});
}

std::optional<Agent> ConfigStore::AgentByID(std::string_view id) const {
  std::lock_guard lock(mu_);
  const Agent* a = cfg_.Agents ? FindAgent(*cfg_.Agents, id) : nullptr;
  if (!a) return std::nullopt;
  // The pointer leads into cfg_, so the agent is copied out while the lock is still held.
  return *a;
}

Status ConfigStore::Update(const std::function<bool(Configuration&)>& change) {
  std::lock_guard lock(mu_);
  // `change` may edit any field, so the whole configuration is copied for the undo. The mutex is
  // not recursive: `change` must work on its argument and not call back into this store.
  Configuration before = cfg_;
  // Returning false skips the undo as well as the save, so edits made before it stay in memory.
  if (!change(cfg_)) return {};
  // Save would lock mu_ a second time from this thread; saveLocked relies on the lock already
  // held.
  Status saved = saveLocked();
  if (!saved.ok()) cfg_ = std::move(before);
  return saved;
}

Status ConfigStore::Save() {
  std::lock_guard lock(mu_);
  return saveLocked();
}

void ConfigStore::withConfig(const std::function<void(const Configuration&)>& read) const {
  std::lock_guard lock(mu_);
  read(cfg_);
}

Status ConfigStore::saveLocked() {
  if (file_.empty()) return {};
  if (state_ == ConfigFileState::kInvalid) {
    std::error_code ec;
    if (std::filesystem::exists(file_, ec)) {
      auto aside = KeepAside(file_);
      if (!aside.ok()) {
        // Never replace content that could not be kept.
        Log("Unable to save config.json:" + aside.message());
        return Error{"Unable to save config.json:" + aside.message()};
      }
      Log("Kept the invalid config.json as " + aside->string());
    }
    // Cleared before the write: once the old content is kept, or the file is found gone, a later
    // save must not keep the file aside again, even if the write below fails.
    state_ = ConfigFileState::kRead;
  }
  Status s = WriteFileAtomic(file_, ConfigFileText(cfg_), 0600);
  if (!s.ok()) {
    Log("Unable to save config.json:" + s.message());
    return Error{"Unable to save config.json:" + s.message()};
  }
  Log("Saved config.json");
  return {};
}

}  // namespace pv::server
