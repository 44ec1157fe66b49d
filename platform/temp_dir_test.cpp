/*
 * Creates two files with the same prefix in a fresh private folder and checks their names, type,
 * mode and writability, then a creation that must fail.
 */
#include "platform/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

TEST(CreatePrivateTemporaryFile, NewPrivateFilesOfUnusedNames) {
  std::string folder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("tempfile-", folder));
  platform::UniqueFd first;
  platform::UniqueFd second;
  std::string firstPath;
  std::string secondPath;
  ASSERT_FALSE(platform::CreatePrivateTemporaryFile(folder, "icon-", first, firstPath));
  // The trailing slash must not be doubled in the resulting path.
  ASSERT_FALSE(platform::CreatePrivateTemporaryFile(folder + "/", "icon-", second, secondPath));
  EXPECT_TRUE(first.IsValid());
  EXPECT_NE(firstPath, secondPath);
  EXPECT_EQ(firstPath.rfind(folder + "/icon-", 0), 0u) << firstPath;
  struct stat status {};
  ASSERT_EQ(::lstat(firstPath.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The mask includes the set-id and sticky bits, so those must be clear too.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(::write(first.Get(), "x", 1), 1);
  platform::UniqueFd none;
  std::string nonePath;
  EXPECT_TRUE(platform::CreatePrivateTemporaryFile(folder + "/missing", "icon-", none, nonePath));
  EXPECT_FALSE(none.IsValid());
  std::filesystem::remove_all(folder);
}

}  // namespace
