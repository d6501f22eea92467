// Tests of the running executable's folder.
#include "common/platform/executable_folder.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

TEST(ExecutableFolder, FolderOfThisTestBinary) {
  auto folder = ExecutableFolder();
  ASSERT_TRUE(folder.ok()) << folder.message();
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(*folder, std::filesystem::canonical("/proc/self/exe").parent_path());
  EXPECT_TRUE(std::filesystem::exists(*folder / "common_tests"));
}

}  // namespace
}  // namespace pv
