// The server's config.json: reading, migration of its secrets, and the store's saves.
#include "server/config/server_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "common/secrets/basicauth.h"
#include "common/platform/config_file.h"
#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;
// The sealing and the decrypting share this key, so a test can open what MigrateSecrets sealed.
const std::string kKey(32, 'k');

struct Folder {
  test::TempFolder folder{"pv-server-config-"};
  // The reference is bound from `folder`, which must stay declared above it, as members are
  // initialised in declaration order.
  const fs::path& path = folder.path();
  fs::path file() const { return path / "config.json"; }
};

std::string readAll(const fs::path& p) { return ReadWholeFile(p).value(); }

TEST(ServerConfig, FirstStartFromDefaults) {
  Folder dir;
  Configuration cfg = DefaultConfiguration("first-password");
  auto state = ReadConfigFile(dir.file(), cfg);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, ConfigFileState::kMissing);
  // Cost 4 keeps the tests quick: bcrypt does 2^4 = 16 rounds instead of 2^14 = 16384 at the
  // default cost.
  EXPECT_TRUE(MigrateSecrets(cfg, kKey, 4));
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(cfg.ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  ASSERT_EQ(cfg.Users.size(), 1u);
  // The stored password is a hash by now, yet the clear one must still be accepted.
  EXPECT_TRUE(validateCreds(cfg.Users, "admin", "first-password"));
  auto token = DecryptEncoded(cfg.PVServerToken, kKey);
  ASSERT_TRUE(token.ok());
  // regex_match covers the whole string, so this also proves that the length is exactly 32 and
  // that "default" is gone.
  EXPECT_TRUE(std::regex_match(*token, std::regex("[a-zA-Z0-9-]{32}")));
  // Everything is in stored form now: a second pass changes nothing.
  EXPECT_FALSE(MigrateSecrets(cfg, kKey, 4));
}

TEST(ServerConfig, FileFormIsIndentedWithNullAgentsAndPinLast) {
  Configuration cfg;
  cfg.ID = "id";
  cfg.Users = {ServerUser{"a<b>&c", "{HASH}x", "viewer"}};
  EXPECT_EQ(ConfigFileText(cfg),
            "{\n    \"ID\": \"id\",\n    \"Name\": \"Pathvaen\",\n    \"Description\": \"Pathvane Server\",\n"
            "    \"pvServerFQDN\": \"localhost\",\n    \"pvServerPort\": \"8443\",\n"
            "    \"pvServerToken\": \"default\",\n    \"Agents\": null,\n    \"Users\": [\n        {\n"
            "            \"Username\": \"a\\u003cb\\u003e\\u0026c\",\n            \"Password\": \"{HASH}x\",\n"
            "            \"Role\": \"viewer\",\n            \"Tokens\": []\n"
            "        }\n    ]\n}");
  Agent pinned;
  pinned.ID = "1";
  pinned.TLSPin = "sha256//p";
  cfg.Agents = std::vector<Agent>{pinned};
  std::string text = ConfigFileText(cfg);
  // The newline straight after the pin's value, with no comma before it, shows that TLSPin is the
  // last key, right behind State.
  EXPECT_NE(text.find("\"State\": \"\",\n            \"TLSPin\": \"sha256//p\"\n"), std::string::npos) << text;
  cfg.Agents->clear();
  // A registry that is present but empty must be written as [], distinct from the null above.
  EXPECT_NE(ConfigFileText(cfg).find("\"Agents\": [],"), std::string::npos);
}

// Each case: the file's content, what reading reports, and a check of the migrated result.
struct ReadCase {
  const char* name;
  const char* file;
  ConfigFileState state;
  std::function<void(const Configuration&)> check;
};

TEST(ServerConfig, ReadingAndMigrationCases) {
  // Each case starts from the defaults with the password "seed", reads its file over them and
  // migrates, so a key missing from the file shows its migrated default.
  const std::vector<ReadCase> cases = {
      {"plain server token is sealed and stays the same word", R"({"pvServerToken": "word"})",
       ConfigFileState::kRead,
       [](const Configuration& c) {
         EXPECT_TRUE(IsEncrypted(c.PVServerToken));
         // Decrypting shows that the user's own word was sealed, not replaced by a generated token
         // as "default" would be.
         EXPECT_EQ(DecryptEncoded(c.PVServerToken, kKey).value(), "word");
       }},
      {"empty server token stays empty", R"({"pvServerToken": ""})", ConfigFileState::kRead,
       [](const Configuration& c) { EXPECT_EQ(c.PVServerToken, ""); }},
      {"ID default is replaced, another ID kept", R"({"ID": "default"})", ConfigFileState::kRead,
       [](const Configuration& c) { EXPECT_EQ(c.ID.size(), 36u); }},
      {"another ID is kept", R"({"ID": "mine"})", ConfigFileState::kRead,
       [](const Configuration& c) { EXPECT_EQ(c.ID, "mine"); }},
      {"empty user list stays empty", R"({"Users": []})", ConfigFileState::kRead,
       [](const Configuration& c) { EXPECT_TRUE(c.Users.empty()); }},
      {"keys in another letter case", R"({"users": [{"username": "bob", "password": "pw"}]})",
       ConfigFileState::kRead,
       [](const Configuration& c) {
         // A failing ASSERT leaves only this lambda, so the loop goes on to the next case; here it
         // keeps the check below from running on the wrong number of users.
         ASSERT_EQ(c.Users.size(), 1u);
         EXPECT_TRUE(validateCreds(c.Users, "bob", "pw"));
       }},
      {"no Users key keeps the seeded admin", R"({"Name": "n"})", ConfigFileState::kRead,
       [](const Configuration& c) {
         // An absent Users key leaves the seeded admin in place, while the explicit [] in an
         // earlier case removes it.
         ASSERT_EQ(c.Users.size(), 1u);
         EXPECT_TRUE(validateCreds(c.Users, "admin", "seed"));
         EXPECT_EQ(c.Name, "n");
       }},
      {"agent tokens: plain sealed, empty kept",
       R"({"Agents": [{"ID": "1", "AuthToken": "agent-token"}, {"ID": "2", "AuthToken": ""}]})",
       ConfigFileState::kRead,
       [](const Configuration& c) {
         // The size is asserted first because the next lines index both entries.
         ASSERT_EQ(c.Agents->size(), 2u);
         EXPECT_EQ(DecryptEncoded((*c.Agents)[0].AuthToken, kKey).value(), "agent-token");
         EXPECT_EQ((*c.Agents)[1].AuthToken, "");
       }},
      {"wrong-typed value is skipped, the rest taken", R"({"pvServerPort": 8443, "Name": "kept"})",
       ConfigFileState::kInvalid,
       [](const Configuration& c) {
         EXPECT_EQ(c.PVServerPort, "8443");
         // Name comes after the wrong-typed port in the text, so decoding went on past the error
         // although the state is kInvalid.
         EXPECT_EQ(c.Name, "kept");
       }},
      {"not JSON: defaults", "{\"Name\": ", ConfigFileState::kInvalid,
       [](const Configuration& c) { EXPECT_EQ(c.Name, "Pathvaen"); }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's config.json out of the next.
    Folder dir;
    ASSERT_TRUE(WriteFileAtomic(dir.file(), c.file).ok());
    Configuration cfg = DefaultConfiguration("seed");
    auto state = ReadConfigFile(dir.file(), cfg);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(*state, c.state);
    MigrateSecrets(cfg, kKey, 4);
    c.check(cfg);
  }
}

TEST(ServerConfig, UnreadableFileIsAnErrorAndChangesNothing) {
  Folder dir;
  fs::create_directory(dir.file());  // exists, cannot be read as a file (root ignores modes)
  Configuration cfg = DefaultConfiguration("seed");
  auto state = ReadConfigFile(dir.file(), cfg);
  ASSERT_FALSE(state.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the reason after
  // the colon depends on the system.
  EXPECT_EQ(state.message().rfind("Unable to read config.json:", 0), 0u) << state.message();
  // The password is still the clear seed, so the failed read left the record alone.
  EXPECT_EQ(cfg.Users[0].Password, "seed");
}

TEST(ServerConfig, SaveKeepsAnInvalidFileAsideOnceAndWritesMode0600) {
  Folder dir;
  // Mode 0644 differs from the 0600 expected below, so the mode check cannot pass merely because
  // the old mode was carried over.
  ASSERT_TRUE(WriteFileAtomic(dir.file(), "not json", 0644).ok());
  // With config.json.invalid already taken, the save has to choose a numbered name and leave
  // "older" intact.
  ASSERT_TRUE(WriteFileAtomic(dir.path / "config.json.invalid", "older", 0644).ok());
  Configuration cfg;
  ASSERT_EQ(*ReadConfigFile(dir.file(), cfg), ConfigFileState::kInvalid);
  cfg.ID = "x";
  ConfigStore store;
  // kInvalid is what makes the first save keep the file on disk; the store does not examine the
  // file's content itself.
  store.Install(cfg, dir.file(), ConfigFileState::kInvalid);
  ASSERT_TRUE(store.Save().ok());
  EXPECT_EQ(readAll(dir.path / "config.json.invalid"), "older");
  EXPECT_EQ(readAll(dir.path / "config.json.invalid.1"), "not json");
  EXPECT_EQ(readAll(dir.file()), ConfigFileText(cfg));
  struct stat st;
  ASSERT_EQ(stat(dir.file().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A change and its save under one holding; the kept file is not kept again.
  ASSERT_TRUE(store.Update([](Configuration& c) {
    c.Name = "changed";
    return true;
  }).ok());
  // The lambda returns a std::string by value, so the name is copied while the lock is held.
  EXPECT_EQ(store.Read([](const Configuration& c) { return c.Name; }), "changed");
  EXPECT_NE(readAll(dir.file()).find("\"Name\": \"changed\""), std::string::npos);
  // A second keeping would have taken the next number, 2.
  EXPECT_FALSE(fs::exists(dir.path / "config.json.invalid.2"));
  // A change that reports nothing changed is not saved.
  ASSERT_TRUE(store.Update([](Configuration& c) {
    c.Name = "unsaved";
    return false;
  }).ok());
  // Memory and file differ on purpose here: returning false skips both the save and the undo, so
  // the edit stays in the live copy only.
  EXPECT_EQ(store.Snapshot().Name, "unsaved");
  EXPECT_NE(readAll(dir.file()).find("\"Name\": \"changed\""), std::string::npos);
}

TEST(ServerConfig, AFailedSaveIsReportedAndUndone) {
  Folder dir;
  ConfigStore store;
  // The folder "gone" is never created, so the write fails. kRead rules out the keep-aside step as
  // the source of the error.
  store.Install(DefaultConfiguration("x"), dir.path / "gone" / "config.json", ConfigFileState::kRead);
  Status saved = store.Update([](Configuration& c) {
    c.Agents = std::vector<Agent>{{.ID = "1"}};
    return true;
  });
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message().rfind("Unable to save config.json:", 0), 0u) << saved.message();
  // The defaults hold no Agents list, so an unset optional shows that the copy taken before the
  // change was put back.
  EXPECT_FALSE(store.Snapshot().Agents) << "the change is not kept in memory either";
  // The cause is still there, so a plain Save reports the failure too.
  EXPECT_FALSE(store.Save().ok());
}

}  // namespace
}  // namespace pv::server
