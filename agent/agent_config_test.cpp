// The agent's config.json: reading, migration of its secrets, and saving.
#include "agent/agent_config.h"

#include <gtest/gtest.h>

#include "common/base/base64.h"
#include "common/secrets/basicauth.h"

namespace pv::agent {
namespace {

// 32 bytes, the length start-up requires of CryptKey.
const std::string kKey(32, '\x5a');

// Covers three kinds of password in one pass: clear, empty and already hashed. The users keep
// their positions, so indexes 0, 1 and 2 below are restuser, "empty" and "done".
TEST(AgentConfig, MigrationBringsClearSecretsIntoStoredForms) {
  Configuration cfg = DefaultConfiguration("initial-pass-16c");
  cfg.InternalUsers->push_back(User{"empty", ""});
  cfg.InternalUsers->push_back(User{"done", "{HASH}kept-as-is"});
  // Cost 4 is the lowest bcrypt accepts and keeps the test quick; it shows up as "04" in the hash
  // prefix checked below.
  ASSERT_TRUE(MigrateSecrets(cfg, kKey, 4));

  const auto& users = *cfg.InternalUsers;
  ASSERT_TRUE(users[0].Password.starts_with("{HASH}$2a$04$")) << users[0].Password;
  // A prefix alone would not prove the hash belongs to this password, so the original is checked
  // against it.
  EXPECT_TRUE(validateCreds("internal", users, "restuser", "initial-pass-16c"));
  EXPECT_EQ(users[1].Password, "");
  EXPECT_EQ(users[2].Password, "{HASH}kept-as-is");

  ASSERT_TRUE(cfg.pvServerToken.starts_with("{CRYPT}"));
  // Skips the 7 characters of "{CRYPT}". The ASSERT before it matters, as substr throws when the
  // start lies beyond the end of the text.
  auto sealed = Base64Decode(std::string_view(cfg.pvServerToken).substr(7));
  ASSERT_TRUE(sealed.ok());
  auto clear = Decrypt(*sealed, kKey);
  ASSERT_TRUE(clear.ok());
  EXPECT_EQ(*clear, "Add Pathvane Server Token Here");
  EXPECT_EQ(cfg.AuthToken.size(), 32u);

  // Everything is in stored form now: a second pass changes nothing.
  Configuration again = cfg;
  // A repeat pass has to return false, since a true result makes start-up save the file again.
  EXPECT_FALSE(MigrateSecrets(again, kKey, 4));
  EXPECT_EQ(again.AuthToken, cfg.AuthToken);
}

TEST(AgentConfig, LiteralsThatAreNotMigrated) {
  Configuration cfg = DefaultConfiguration("x");
  // The clear password "x" would be hashed and make the result true, hiding what the two literals
  // below do.
  cfg.InternalUsers.reset();
  cfg.AuthToken = "Default";
  // The marker is enough to count as sealed; migration does not try to decode the rest.
  cfg.pvServerToken = "{CRYPT}not base64 at all";
  EXPECT_FALSE(MigrateSecrets(cfg, kKey, 4));
  EXPECT_EQ(cfg.AuthToken, "Default");
  EXPECT_EQ(cfg.pvServerToken, "{CRYPT}not base64 at all");
}

TEST(AgentConfig, FileTextIsIndentedInRecordOrderWithoutFinalNewline) {
  Configuration cfg;
  // A present but empty list is written as [], whereas the absent list further down becomes null.
  cfg.InternalUsers = std::vector<User>{};
  std::string text = ConfigFileText(cfg);
  EXPECT_EQ(text,
            "{\n"
            "    \"UUID\": \"\",\n"
            "    \"Name\": \"Pathvaen Agent\",\n"
            "    \"Description\": \"Provide a meaningful description\",\n"
            "    \"pvServerFQDN\": \"localhost\",\n"
            "    \"pvServerPort\": \"8443\",\n"
            "    \"pvServerToken\": \"Add Pathvane Server Token Here\",\n"
            "    \"ConnectionType\": \"push\",\n"
            "    \"AuthToken\": \"default\",\n"
            "    \"AuthType\": \"internal\",\n"
            "    \"InternalUsers\": []\n"
            "}");
  cfg.InternalUsers.reset();
  // The search text runs on to the closing brace, so it also shows that InternalUsers is still the
  // last key.
  EXPECT_NE(ConfigFileText(cfg).find("\"InternalUsers\": null\n}"), std::string::npos);
}

}  // namespace
}  // namespace pv::agent
