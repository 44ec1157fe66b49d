#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/environment.h"

namespace fs = std::filesystem;

TEST(TempDirTest, TemporaryFolderFollowsTmpdir) {
  std::string saved;
  const bool had = platform::GetEnvironmentVariable("TMPDIR", saved);
  platform::SetEnvironmentVariable("TMPDIR", "");
  EXPECT_EQ(platform::TemporaryFolderPath(), "/tmp");
  platform::SetEnvironmentVariable("TMPDIR", "/var/tmp");
  EXPECT_EQ(platform::TemporaryFolderPath(), "/var/tmp");
  platform::SetEnvironmentVariable("TMPDIR", had ? saved : "");
}

TEST(TempDirTest, PrivateFoldersAreFreshAndOwnerOnly) {
  std::string first;
  std::string second;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("temp_dir_test_", first));
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("temp_dir_test_", second));
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).parent_path(), fs::path(platform::TemporaryFolderPath()));
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove(first);
  fs::remove(second);
}

TEST(TempDirTest, MissingTemporaryFolderIsAnError) {
  std::string saved;
  const bool had = platform::GetEnvironmentVariable("TMPDIR", saved);
  platform::SetEnvironmentVariable("TMPDIR", "/nonexistent/temp_dir_test");
  std::string path;
  const platform::Error error = platform::MakePrivateTemporaryFolder("x", path);
  EXPECT_EQ(error.code, platform::kFileNotFound);
  EXPECT_TRUE(path.empty());
  platform::SetEnvironmentVariable("TMPDIR", had ? saved : "");
}
