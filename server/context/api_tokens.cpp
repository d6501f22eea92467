// API tokens: their text, their keyed hash, look-up and the last-use write-back.
#include "server/context/api_tokens.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/secrets/basicauth.h"

namespace pv::server {
namespace {

// Makes API tokens, finds the one presented and tracks when tokens were last used. Look-up works
// on hashes alone: HashApiToken hashes the presented text under the key from TokenHashKey, and
// FindApiToken walks the users' tokens for that hash. Uses gather in TokenUse under its mutex.
// FlushTokenUse moves them into the configuration through ConfigStore::Update and hands them back
// if the save fails.
std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned keeps the shifted value within 0 to 15. 0xAF gives "af", and the
  // 32 bytes of an HMAC-SHA256 give 64 characters.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

// Another label or cryptKey gives another key, under which the hashes already stored no longer
// match, so tokens issued before would be refused.
std::string TokenHashKey(std::string_view cryptKey) { return hmacSha256(cryptKey, "pathvane api token hash 1"); }

std::string HashApiToken(std::string_view hashKey, std::string_view token) { return hex(hmacSha256(hashKey, token)); }

std::string NewApiTokenText() { return std::string(kApiTokenPrefix) + GenerateSecureToken(kApiTokenRandomLength); }

std::string NewTokenID(const Configuration& cfg) {
  for (;;) {
    std::string id = GenerateSecureToken(12);
    bool taken = false;
    for (const ServerUser& u : cfg.Users)
      for (const ApiToken& t : u.Tokens) taken |= t.ID == id;
    if (!taken) return id;
  }
}

Result<TokenMatch> FindApiToken(const Configuration& cfg, std::string_view hashKey, std::string_view presented,
                                std::int64_t now) {
  const std::string hash = HashApiToken(hashKey, presented);
  const ServerUser* owner = nullptr;
  const ApiToken* found = nullptr;
  // The walk does not stop at a match, so its length does not depend on where the token is stored.
  for (const ServerUser& u : cfg.Users)
    for (const ApiToken& t : u.Tokens)
      if (ConstantTimeEquals(t.Hash, hash)) owner = &u, found = &t;
  if (!found) return Error{"unknown or revoked API token"};
  // Expires is the first second refused: with 500, the token works at 499 and not at 500.
  if (found->Expires <= now) return Error{"the API token has expired"};
  // The scope never reaches above the user's role as it is now, also after a demotion.
  Role scope = ParseScope(found->Scope).value_or(Role::Viewer);
  return TokenMatch{owner->Username, *found, LesserRole(scope, RoleOrViewer(owner->Role))};
}

void TokenUse::Note(const std::string& id, std::int64_t now) {
  std::lock_guard lock(mu_);
  std::int64_t& t = uses_[id];
  if (now > t) t = now;
}

std::int64_t TokenUse::LastUse(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = uses_.find(id);
  return it == uses_.end() ? 0 : it->second;
}

std::map<std::string, std::int64_t> TokenUse::TakeDue(std::int64_t now, bool force) {
  std::lock_guard lock(mu_);
  const auto interval = std::chrono::duration_cast<std::chrono::seconds>(kTokenUseFlushInterval).count();
  // lastFlush_ starts at 0, so the first use after a start is due at once; after a flush at 10000
  // the next is due from 10300.
  if (uses_.empty() || (!force && now - lastFlush_ < interval)) return {};
  lastFlush_ = now;
  return std::exchange(uses_, {});
}

void FlushTokenUse(TokenUse& use, ConfigStore& config, std::int64_t now, bool force) {
  std::map<std::string, std::int64_t> due = use.TakeDue(now, force);
  if (due.empty()) return;
  Status saved = config.Update([&](Configuration& c) {
    bool changed = false;
    for (ServerUser& u : c.Users)
      for (ApiToken& t : u.Tokens) {
        auto it = due.find(t.ID);
        if (it != due.end() && it->second > t.LastUsed) {
          t.LastUsed = it->second;
          changed = true;
        }
      }
    return changed;
  });
  // TakeDue has already emptied the map, so the uses go back through Note, which keeps a later
  // time noted meanwhile. lastFlush_ has moved too, so an unforced retry waits out the interval.
  if (!saved.ok())
    for (const auto& [id, at] : due) use.Note(id, at);
}

}  // namespace pv::server
