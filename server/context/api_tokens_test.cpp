// API tokens: look-up by keyed hash, expiry, revocation, the scope under the user's role, and the
// write-back of last use.
#include "server/context/api_tokens.h"

#include <gtest/gtest.h>

#include "common/platform/config_file.h"
#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

const std::string kHashKey = TokenHashKey(std::string(32, 'k'));

ServerUser userWith(const std::string& name, const std::string& role, const std::string& clear, const std::string& id,
                    const std::string& scope, std::int64_t expires) {
  ServerUser u{name, "", role};
  u.Tokens.push_back(ApiToken{id, "script", scope, HashApiToken(kHashKey, clear), 100, expires, 0});
  return u;
}

TEST(ApiTokens, TextHashAndKey) {
  const std::string a = NewApiTokenText(), b = NewApiTokenText();
  EXPECT_EQ(a.substr(0, 4), "pvt_");
  EXPECT_EQ(a.size(), 4 + kApiTokenRandomLength);
  EXPECT_NE(a, b);
  // The hash depends on the key: config.json without the deployment's key checks nothing.
  EXPECT_EQ(HashApiToken(kHashKey, a).size(), 64u);
  EXPECT_NE(HashApiToken(kHashKey, a), HashApiToken(TokenHashKey(std::string(32, 'x')), a));
  EXPECT_NE(HashApiToken(kHashKey, a), HashApiToken(kHashKey, b));
}

TEST(ApiTokens, FoundByHashRefusedWhenExpiredOrUnknownScopedUnderTheRole) {
  Configuration cfg;
  cfg.Users = {userWith("ann", "administrator", "pvt_ann", "t1", "admin", 1000),
               userWith("opal", "operator", "pvt_opal", "t2", "admin", 1000),  // stored above its role
               userWith("vic", "viewer", "pvt_old", "t3", "read", 500)};
  struct Case {
    const char* presented;
    std::int64_t now;
    const char* error;  // empty: found
    const char* user;
    Role role;
  } cases[] = {
      {"pvt_ann", 999, "", "ann", Role::Administrator},
      {"pvt_opal", 999, "", "opal", Role::Operator},  // never above the user's role as it is now
      {"pvt_old", 499, "", "vic", Role::Viewer},
      {"pvt_old", 500, "the API token has expired", "", Role::Viewer},
      {"pvt_ann", 1000, "the API token has expired", "", Role::Viewer},
      {"pvt_nobody", 1, "unknown or revoked API token", "", Role::Viewer},
      {"", 1, "unknown or revoked API token", "", Role::Viewer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.presented) + " at " + std::to_string(c.now));
    Result<TokenMatch> m = FindApiToken(cfg, kHashKey, c.presented, c.now);
    if (*c.error) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.message(), c.error);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.message();
    EXPECT_EQ(m->username, c.user);
    EXPECT_EQ(m->role, c.role);
  }
  // Revoking is removing: the same text is unknown at once.
  cfg.Users[0].Tokens.clear();
  EXPECT_FALSE(FindApiToken(cfg, kHashKey, "pvt_ann", 1).ok());
}

TEST(ApiTokens, LastUseIsWrittenBackAtMostEveryFewMinutes) {
  test::TempFolder dir;
  ConfigStore store;
  Configuration cfg;
  cfg.Users = {userWith("ann", "administrator", "pvt_ann", "t1", "admin", 1'000'000)};
  store.Install(cfg, dir.path() / "config.json", ConfigFileState::kRead);
  auto stored = [&] { return store.Snapshot().Users[0].Tokens[0].LastUsed; };
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::seconds>(kTokenUseFlushInterval).count();
  TokenUse use;
  use.Note("t1", 10'000);
  FlushTokenUse(use, store, 10'000);  // the first use since start is written at once
  EXPECT_EQ(stored(), 10'000);
  use.Note("t1", 10'001);
  FlushTokenUse(use, store, 10'001);
  EXPECT_EQ(stored(), 10'000) << "not again within the interval";
  EXPECT_EQ(use.LastUse("t1"), 10'001) << "the page still sees it";
  FlushTokenUse(use, store, 10'000 + interval);
  EXPECT_EQ(stored(), 10'001);
  use.Note("t1", 10'002);
  FlushTokenUse(use, store, 10'003, /*force=*/true);  // at shutdown
  EXPECT_EQ(stored(), 10'002);
  EXPECT_NE(ReadWholeFile(dir.path() / "config.json").value().find("\"LastUsed\": 10002"), std::string::npos);
}

}  // namespace
}  // namespace pv::server
