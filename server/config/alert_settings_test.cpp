// Alert targets: the address check, the sealed webhook secret, and alerts.json read and written
// by config.json's rules.
#include "server/config/alert_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/secrets/basicauth.h"
#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;

TEST(AlertSettings, AddressesAreWebAddressesWithAHostAndNothingHidden) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"http://am.lab:9093", "http://am.lab:9093"},
      {" https://hooks.example.net/pathvane/ ", "https://hooks.example.net/pathvane"},
      {"HTTP://127.0.0.1:9093/", "HTTP://127.0.0.1:9093"},
      {"ftp://am.lab", nullptr},
      {"file:///etc/passwd", nullptr},
      {"am.lab:9093", nullptr},
      {"http://", nullptr},
      {"http://:9093", nullptr},
      {"http://user:pass@am.lab", nullptr},
      {"http://am.lab/a b", nullptr},
      {"http://am.lab/a\x01b", nullptr},
      {"http://am.lab/#x", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> got = CheckAlertURL(c.text);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.message().rfind("Invalid address: ", 0), 0u) << got.message();
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_FALSE(CheckAlertURL("http://am.lab/" + std::string(600, 'a')).ok());
}

TEST(AlertSettings, AWebhookSecretIsCheckedAndSealed) {
  const std::string key(32, 'k');
  EXPECT_EQ(SealWebhookSecret("short", key).message(), "The secret must have at least 16 characters");
  EXPECT_FALSE(SealWebhookSecret(std::string(300, 'a'), key).ok());
  EXPECT_FALSE(SealWebhookSecret("sixteen-chars-and\tmore", key).ok());
  Result<std::string> sealed = SealWebhookSecret("sixteen-chars-and-more", key);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->rfind("{CRYPT}", 0), 0u);
  EXPECT_EQ(sealed->find("sixteen"), std::string::npos);
  EXPECT_EQ(DecryptEncoded(*sealed, key).value(), "sixteen-chars-and-more");
}

TEST(AlertSettings, TheFileIsWrittenPrivatelyAndAnInvalidOneIsKeptAside) {
  test::TempFolder dir;
  const fs::path file = dir.path() / "alerts.json";
  {
    AlertSettingsStore store("alerts.json");
    ASSERT_TRUE(store.Load(file).ok());
    EXPECT_TRUE(store.Snapshot().Alertmanagers.empty()) << "a missing file is the defaults";
    ASSERT_TRUE(store.Update([](AlertSettings& s) {
                       s.Alertmanagers.push_back({NextAlertTargetID(s), "http://am.lab:9093", false});
                       return true;
                     }).ok());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    AlertSettingsStore again("alerts.json");
    ASSERT_TRUE(again.Load(file).ok());
    ASSERT_EQ(again.Snapshot().Alertmanagers.size(), 1u);
    EXPECT_EQ(again.Snapshot().Alertmanagers[0].ID, "1");
  }
  std::ofstream(file) << "{not json";
  AlertSettingsStore broken("alerts.json");
  ASSERT_TRUE(broken.Load(file).ok());
  EXPECT_TRUE(broken.Snapshot().Alertmanagers.empty());
  ASSERT_TRUE(broken.Update([](AlertSettings& s) {
                      s.PageURL = "https://pv.lab";
                      return true;
                    }).ok());
  EXPECT_TRUE(fs::exists(dir.path() / "alerts.json.invalid"));

  // One that exists but cannot be read stops start-up (a folder in its place stands for it).
  test::TempFolder other;
  fs::create_directory(other.path() / "alerts.json");
  AlertSettingsStore unreadable("alerts.json");
  EXPECT_EQ(unreadable.Load(other.path() / "alerts.json").message().rfind("Unable to read alerts.json:", 0), 0u);
}

}  // namespace
}  // namespace pv::server
