// API tokens of users: made once and shown once, kept only as a keyed hash in the user's record
// of config.json, found again by that hash when a script presents one as a bearer token, and
// their last use remembered in memory and written back at most every kTokenUseFlushInterval.
//
// The hash is HMAC-SHA256 under a key derived from the deployment's CryptKey: a token holds 238
// random bits, so a slow password hash would buy nothing and cost a second per request, while
// the key means that config.json alone does not even let one check a guess.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "server/config/roles.h"
#include "server/config/server_config.h"

namespace pv::server {

// Every API token begins with this, so that it is told from the server token at a glance.
inline constexpr std::string_view kApiTokenPrefix = "pvt_";
inline constexpr std::size_t kApiTokenRandomLength = 40;  // characters of the token alphabet
inline constexpr std::chrono::minutes kTokenUseFlushInterval{5};
inline constexpr int kTokenMaxDays = 365;

// The key token hashes are made under: HMAC-SHA256 of a fixed label under `cryptKey`.
std::string TokenHashKey(std::string_view cryptKey);

// The stored hash of `token`: lower-case hex of its HMAC-SHA256 under `hashKey`.
std::string HashApiToken(std::string_view hashKey, std::string_view token);

// A new token text: kApiTokenPrefix and kApiTokenRandomLength secure-random characters.
std::string NewApiTokenText();

// A fresh public ID for a token (12 characters), unique among the tokens of `cfg`.
std::string NewTokenID(const Configuration& cfg);

// What a presented token is.
struct TokenMatch {
  std::string username;
  ApiToken token;
  Role role = Role::Viewer;  // the scope, never above the user's current role
};

// Looks `presented` up among the tokens of `cfg` by its hash (compared in constant time).
// Errors: "unknown or revoked API token" (no stored hash matches), "the API token has expired"
// (its Expires is not after `now`, seconds since 1970).
Result<TokenMatch> FindApiToken(const Configuration& cfg, std::string_view hashKey, std::string_view presented,
                                std::int64_t now);

// The last use of tokens seen since the last write-back, by token ID. Thread-safe.
class TokenUse {
 public:
  // Notes that `id` was used at `now` (seconds since 1970).
  void Note(const std::string& id, std::int64_t now);

  // The noted last use of `id`, or 0.
  std::int64_t LastUse(const std::string& id) const;

  // The noted uses when the last write-back is at least kTokenUseFlushInterval before `now` (or
  // `force`), and then marks the write-back as done; empty otherwise.
  std::map<std::string, std::int64_t> TakeDue(std::int64_t now, bool force = false);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> uses_;  // guarded by mu_
  std::int64_t lastFlush_ = 0;                // guarded by mu_
};

// Writes the due uses of `use` into the tokens of `config` (a later time only) and saves it; a
// failed save is logged by the store and the uses are kept for the next try.
void FlushTokenUse(TokenUse& use, ConfigStore& config, std::int64_t now, bool force = false);

}  // namespace pv::server
