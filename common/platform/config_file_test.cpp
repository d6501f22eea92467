// Tests of whole-file reads, atomic replacement and keeping files aside.
#include "common/platform/config_file.h"

#include <gtest/gtest.h>

#include "common/testing/temp_folder.h"
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace pv {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempFolder("pv_config_file_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  std::string get(const fs::path& p) {
    auto r = ReadWholeFile(p);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : "";
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned modeOf(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  fs::path dir_;
};

TEST_F(ConfigFile, ReadMissingFileNamesPathAndCause) {
  auto r = ReadWholeFile(dir_ / "config.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "open " + (dir_ / "config.json").string() + ": No such file or directory");
}

TEST_F(ConfigFile, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  const fs::path p = dir_ / "config.json";
  const std::string binary("{\0\xff}", 4);
  put(p, "old content that is longer");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(p, binary).ok());
  EXPECT_EQ(get(p), binary);
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(WriteFileAtomic(p, "", 0640).ok());
  EXPECT_EQ(get(p), "");
  EXPECT_EQ(modeOf(p), 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, FailedWriteKeepsOldFileAndCleansUp) {
  // The target is a folder: the rename fails after the temporary was written.
  const fs::path folder = dir_ / "config.json";
  fs::create_directory(folder);
  put(folder / "inside", "kept");
  Status s = WriteFileAtomic(folder, "new");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("rename"), std::string::npos) << s.message();
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(get(folder / "inside"), "kept");

  Status missing = WriteFileAtomic(dir_ / "no" / "config.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find((dir_ / "no" / "config.json").string()), std::string::npos) << missing.message();
}

TEST_F(ConfigFile, KeepAsideNumbersFreeNames) {
  const fs::path p = dir_ / "config.json";
  for (const std::string expected : {".invalid", ".invalid.1", ".invalid.2"}) {
    put(p, "broken " + expected);
    auto aside = KeepAside(p);
    ASSERT_TRUE(aside.ok()) << aside.message();
    EXPECT_EQ(*aside, fs::path(p.string() + expected));
    EXPECT_EQ(get(*aside), "broken " + expected);
    EXPECT_FALSE(fs::exists(p));
  }
  auto none = KeepAside(p);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "rename " + p.string() + ": No such file or directory");
  EXPECT_EQ(names().size(), 3u);
}

}  // namespace
}  // namespace pv
