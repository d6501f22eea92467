// Tests of deployment secrets from the environment, secrets.json and first-start generation.
#include "common/secrets/deployment_settings.h"

#include <gtest/gtest.h>

#include "common/testing/environment.h"
#include "common/testing/file_access.h"
#include "common/testing/temp_folder.h"

#include <cstdlib>
#include <fstream>

#include "common/platform/config_file.h"
#include "common/base/process_log.h"

namespace pv {
namespace {

namespace fs = std::filesystem;

// Runs LoadDeploymentSettings against a new temporary folder per test, through a fixture that asks
// for both keys and the rest user's password. A test prepares secrets.json or environment
// variables, calls load(), then compares the returned map, the file's text and the log lines
// gathered in this vector. The vector, the log sink and the environment belong to the whole
// process, so the fixture resets them around each test, and these tests must not run side by side
// in one process.
std::vector<std::string> gLogged;
void collect(std::string_view line) { gLogged.emplace_back(line); }

// 64 digits for 32 bytes, the second half with capital letters, so decoding has to accept both
// cases.
const std::string kHex64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

class DeploymentSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempFolder("pv_settings_");
    ASSERT_FALSE(dir_.empty());
    // A variable inherited from the shell would win over the file and prevent generation. The
    // admin password's variable can stay, since load() does not ask for that setting.
    for (const char* v : {"PATHVANE_CRYPT_KEY", "PATHVANE_SESSION_KEY", "PATHVANE_RESTUSER_PASSWORD"}) test::UnsetEnv(v);
    gLogged.clear();
    SetLogSinkForTest(collect);
  }
  void TearDown() override {
    SetLogSinkForTest(nullptr);
    for (const char* v : {"PATHVANE_CRYPT_KEY", "PATHVANE_SESSION_KEY", "PATHVANE_RESTUSER_PASSWORD"}) test::UnsetEnv(v);
    fs::remove_all(dir_);
  }
  fs::path secrets() const { return dir_ / "secrets.json"; }
  void putSecrets(const std::string& text) { std::ofstream(secrets()) << text; }
  Result<std::map<std::string, std::string>> load() {
    // The admin and rest user passwords share the key "InitialPassword", and the result map holds
    // one value per key, so only one of the two settings belongs in this list.
    return LoadDeploymentSettings(dir_, {kCryptKeySetting, kSessionKeySetting, kRestUserPasswordSetting});
  }

  fs::path dir_;
};

TEST_F(DeploymentSettings, FirstStartGeneratesWritesPrivatelyAndReusesLater) {
  auto first = load();
  ASSERT_TRUE(first.ok()) << first.message();
  // Sizes of raw bytes: 32 here stands for 64 hex digits in the file.
  EXPECT_EQ((*first)["CryptKey"].size(), 32u);
  EXPECT_EQ((*first)["SessionKey"].size(), 16u);
  const std::string password = (*first)["InitialPassword"];
  EXPECT_EQ(password.size(), 16u);

  // Where access lists are not kept, as under Wine, the list read back is made up from permission
  // bits and proves nothing about the write.
  if (test::AccessListsKept()) {
    EXPECT_TRUE(test::OwnerOnly(secrets()));
  }
  auto text = ReadWholeFile(secrets());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"InitialPassword\": \"" + password + "\""), std::string::npos) << *text;

  // The password reaches the file, never the log; the log names the file.
  const std::string note = " Initial password of restuser written to " + secrets().string() + "\n";
  EXPECT_TRUE(std::any_of(gLogged.begin(), gLogged.end(), [&](const std::string& l) { return l.ends_with(note); }));
  for (const std::string& line : gLogged) EXPECT_EQ(line.find(password), std::string::npos) << line;

  gLogged.clear();
  auto second = load();
  ASSERT_TRUE(second.ok()) << second.message();
  // Freshly drawn random values would differ, so equality shows that the second load read the
  // file.
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(gLogged.empty());
  auto again = ReadWholeFile(secrets());
  // With nothing left to generate, the file must stay the same byte for byte.
  EXPECT_EQ(*again, *text);
}

TEST_F(DeploymentSettings, EnvironmentWinsOverFileAndFileKeepsOtherKeys) {
  // The file's key is well-formed too, but differs from kHex64, so the result reveals which source
  // was used.
  putSecrets(R"({"CryptKey": ")" + std::string(64, 'a') + R"(", "Other": [1, 2], "InitialPassword": "from file"})");
  test::SetEnv("PATHVANE_CRYPT_KEY", kHex64.c_str());
  test::SetEnv("PATHVANE_SESSION_KEY", "");  // empty counts as not given
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.message();
  std::string expectedKey;
  // Decodes two digits at a time, independently of the loader: "11" becomes byte 17, "FF" becomes
  // 255.
  for (size_t i = 0; i < 64; i += 2) expectedKey += static_cast<char>(std::stoi(kHex64.substr(i, 2), nullptr, 16));
  EXPECT_EQ((*r)["CryptKey"], expectedKey);
  EXPECT_EQ((*r)["InitialPassword"], "from file");
  EXPECT_EQ((*r)["SessionKey"].size(), 16u);  // generated and added
  auto text = ReadWholeFile(secrets());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"Other\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"SessionKey\""), std::string::npos) << *text;
  // The override applies to the result alone; adding SessionKey must not replace the stored
  // CryptKey with the environment's.
  EXPECT_NE(text->find(std::string(64, 'a')), std::string::npos) << *text;
}

TEST_F(DeploymentSettings, MalformedValuesNameSettingAndSourceAndWriteNothing) {
  struct Case {
    const char* env;     // PATHVANE_CRYPT_KEY, or nullptr
    std::string file;    // secrets.json content, or "" for none
    std::string expect;  // start of the error
  } cases[] = {
      {"abc", "", "CryptKey from environment variable PATHVANE_CRYPT_KEY: want 64 hex digits, got 3"},
      {"zz112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "",
       "CryptKey from environment variable PATHVANE_CRYPT_KEY: not hex"},
      {nullptr, R"({"CryptKey": ")" + std::string(62, '0') + "\"}",
       "CryptKey from " + (dir_ / "secrets.json").string() + ": want 64 hex digits, got 62"},
      {nullptr, R"({"CryptKey": 5})", "CryptKey from " + (dir_ / "secrets.json").string() + ": not a text"},
      {nullptr, R"({"CryptKey": "x")", (dir_ / "secrets.json").string() + ": not valid JSON"},
      {nullptr, R"(["CryptKey"])", (dir_ / "secrets.json").string() + ": not a JSON object"},
      {nullptr, R"({"InitialPassword": ""})", "CryptKey"},  // generated CryptKey is fine; the password is not
  };
  // Replaces the last row's placeholder with the full expected text.
  cases[6].expect = "InitialPassword from " + (dir_ / "secrets.json").string() + ": empty password";
  for (const Case& c : cases) {
    // Rows with empty content need the file absent, so the previous row's file has to go first.
    fs::remove(secrets());
    if (!c.file.empty()) putSecrets(c.file);
    if (c.env) test::SetEnv("PATHVANE_CRYPT_KEY", c.env); else test::UnsetEnv("PATHVANE_CRYPT_KEY");
    auto r = load();
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_TRUE(r.message().starts_with(c.expect)) << r.message();
    // Nothing generated was written beside the bad value.
    auto text = ReadWholeFile(secrets());
    // An unreadable file counts as "", so one comparison covers both a file that must not appear
    // and one that must stay unchanged.
    EXPECT_EQ(text.ok() ? *text : "", c.file);
  }
}

}  // namespace
}  // namespace pv
