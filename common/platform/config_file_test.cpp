// Tests of whole-file reads, atomic replacement and keeping files aside.
#include "common/platform/config_file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "common/platform/windows_text.h"
#endif
#include "common/testing/file_access.h"
#include "common/testing/temp_folder.h"
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <fstream>

namespace pv {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const std::string kNoSuchFile = SystemErrorText(2);  // ERROR_FILE_NOT_FOUND in the system's own words
#else
const std::string kNoSuchFile = "No such file or directory";
#endif

// Each test works in a fresh folder, so names() can list it whole and a temporary left behind
// shows up as an extra name.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempFolder("pv_config_file_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The unnamed stream closes at the end of the statement, so the content is in the file before
  // the next read.
  void put(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  std::string get(const fs::path& p) {
    auto r = ReadWholeFile(p);
    // EXPECT, as gtest's ASSERT macros return without a value and so need a void function.
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : "";
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The permission bits where the system has them; on Windows only what they stand for there,
  // whether the file is its owner's alone.
  static void expectMode(const fs::path& p, unsigned mode) {
#ifdef _WIN32
    if (test::AccessListsKept()) EXPECT_EQ(test::OwnerOnly(p), (mode & 077) == 0) << p.string();
#else
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, mode) << p.string();
#endif
  }
  static void setMode(const fs::path& p, unsigned mode) {
#ifndef _WIN32
    ::chmod(p.c_str(), mode);
#else
    (void)p, (void)mode;
#endif
  }

  fs::path dir_;
};

TEST_F(ConfigFile, ReadMissingFileNamesPathAndCause) {
  auto r = ReadWholeFile(dir_ / "config.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "open " + (dir_ / "config.json").string() + ": " + kNoSuchFile);
}

TEST_F(ConfigFile, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  const fs::path p = dir_ / "config.json";
  // The explicit length keeps the NUL: built from the literal alone, the string would end after
  // "{".
  const std::string binary("{\0\xff}", 4);
  put(p, "old content that is longer");
  // Starting from 0644 shows that the resulting 0600 comes from the write and not from the
  // replaced file.
  setMode(p, 0644);
  ASSERT_TRUE(WriteFileAtomic(p, binary).ok());
  EXPECT_EQ(get(p), binary);
  expectMode(p, 0600);
  ASSERT_TRUE(WriteFileAtomic(p, "", 0640).ok());
  EXPECT_EQ(get(p), "");
  expectMode(p, 0640);
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, FailedWriteKeepsOldFileAndCleansUp) {
  // The target is a folder: the rename fails after the temporary was written.
  const fs::path folder = dir_ / "config.json";
  fs::create_directory(folder);
  put(folder / "inside", "kept");
  // Staging succeeds, since the temporary goes beside the folder, in dir_; CommitStaged then fails
  // and must remove it.
  Status s = WriteFileAtomic(folder, "new");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("rename"), std::string::npos) << s.message();
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(get(folder / "inside"), "kept");

  // The parent folder is missing, so creating the temporary fails at once, and the error names the
  // target instead of the random temporary name.
  Status missing = WriteFileAtomic(dir_ / "no" / "config.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find((dir_ / "no" / "config.json").string()), std::string::npos) << missing.message();
}

TEST_F(ConfigFile, KeepAsideNumbersFreeNames) {
  const fs::path p = dir_ / "config.json";
  // Names taken in earlier rounds stay, so the third round finds .invalid and .invalid.1 in use
  // and ends at .invalid.2.
  for (const std::string expected : {".invalid", ".invalid.1", ".invalid.2"}) {
    put(p, "broken " + expected);
    auto aside = KeepAside(p);
    ASSERT_TRUE(aside.ok()) << aside.message();
    EXPECT_EQ(*aside, fs::path(p.string() + expected));
    EXPECT_EQ(get(*aside), "broken " + expected);
    EXPECT_FALSE(fs::exists(p));
  }
  // The last round moved `p` away. A missing source must end the search with an error, though
  // .invalid is taken too.
  auto none = KeepAside(p);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "rename " + p.string() + ": " + kNoSuchFile);
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(ConfigFile, StaleTemporariesOfOurNamesAloneAreRemoved) {
  // Only "." + name + "." + six letters or digits, as a regular file, is ours.
  for (const char* n : {".config.json.Ab3xZ9", ".secrets.json.000000", ".config.json.Ab3xZ", ".config.json.Ab3xZ9q",
                        ".config.json.Ab-xZ9", "config.json.Ab3xZ9", ".other.json.Ab3xZ9", "config.json"}) {
    put(dir_ / n, "x");
  }
  // "Folder" has six letters, so the name passes and only the regular-file check keeps it.
  fs::create_directory(dir_ / ".config.json.Folder");
  // A link of that name is kept too; the Windows build's library cannot make links.
  std::error_code linkError;
  // "Linked" passes the name check as well. The link leads to a regular file, so a check that
  // followed links would remove it.
  fs::create_symlink(dir_ / "config.json", dir_ / ".config.json.Linked", linkError);
  auto removed = RemoveStaleTemporaries(dir_, {"config.json", "secrets.json"});
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{dir_ / ".config.json.Ab3xZ9", dir_ / ".secrets.json.000000"}));
  // Listed in sorted order, as names() returns them: "-" sorts before "3", and a shorter name
  // before its extensions.
  std::vector<std::string> kept{".config.json.Ab-xZ9", ".config.json.Ab3xZ", ".config.json.Ab3xZ9q",
                                ".config.json.Folder", ".config.json.Linked", ".other.json.Ab3xZ9",
                                "config.json", "config.json.Ab3xZ9"};
#ifdef _WIN32
  if (linkError) kept.erase(std::find(kept.begin(), kept.end(), ".config.json.Linked"));
#else
  ASSERT_FALSE(linkError) << linkError.message();
#endif
  EXPECT_EQ(names(), kept);
  // A staged file has exactly this form until it is committed or discarded.
  auto staged = StageFile(dir_ / "secrets.json", "s", 0600);
  ASSERT_TRUE(staged.ok()) << staged.message();
  // The cleanup cannot tell a pending staged file from a stale one, so run between StageFile and
  // CommitStaged it takes the file away and the commit's rename fails.
  EXPECT_EQ(RemoveStaleTemporaries(dir_, {"secrets.json"}), std::vector<fs::path>(1, staged->temp));
}

}  // namespace
}  // namespace pv
