// Free space as df sees it, on the build folder's file system and on a small
// tmpfs the test mounts, for existing and missing folders and a relative
// path; and the file-name part of a path.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "launcher/foundation/toolbox_test_support.h"
#include "launcher/foundation/toolbox_file.h"

namespace {

namespace fs = std::filesystem;


// What df shows as available for the folder, in bytes; -1 when it fails.
long long DfAvailable(const std::string& folder) {
  const std::string text =
      toolbox_test::CommandOutput("df -B1 --output=avail '" + folder + "' 2>/dev/null | tail -n 1");
  try {
    return std::stoll(text);
  } catch (...) {
    return -1;
  }
}

// A folder of the test, and a tmpfs of 4 MiB mounted in it while root.
class FreeSpace : public toolbox_test::LoggingTest {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    core_testing::CoreTest::TearDown();
  }
  bool MountTmpfs() {
    if (::geteuid() != 0) return false;
    mount_ = root_ + "/small";
    fs::create_directories(mount_);
    mounted_ = ::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
    return mounted_;
  }

  // Our amount equals df's of `dfFolder`. Others write to the build
  // folder's file system while the test reads it, so ours is read before
  // and after df's, until df's lies between the two (on a quiet file
  // system, such as the test's own mount, all three are equal).
  static void ExpectDf(const std::string& path, const std::string& dfFolder) {
    SCOPED_TRACE(path);
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    long long df = -2;
    for (int attempt = 0; attempt < 100; ++attempt) {
      before = ToolBox::File::GetFreeSpaceKB(path);
      df = DfAvailable(dfFolder);
      after = ToolBox::File::GetFreeSpaceKB(path);
      if (std::min(before, after) <= static_cast<std::uint64_t>(df) &&
          static_cast<std::uint64_t>(df) <= std::max(before, after)) {
        break;
      }
    }
    EXPECT_GT(before, 0u);
    EXPECT_LE(std::min(before, after), static_cast<std::uint64_t>(df));
    EXPECT_GE(std::max(before, after), static_cast<std::uint64_t>(df));
  }

  // Exactly equal, for a file system nobody else writes to.
  static void ExpectDfExactly(const std::string& path, const std::string& dfFolder) {
    SCOPED_TRACE(path);
    EXPECT_EQ(static_cast<long long>(ToolBox::File::GetFreeSpaceKB(path)), DfAvailable(dfFolder));
  }

  std::string mount_;
  bool mounted_ = false;
};

TEST_F(FreeSpace, EqualsDfOnTheBuildFoldersFileSystem) {
  const std::string build = fs::canonical(TEST_BINARY_DIR).string();
  ExpectDf(build, build);
  ExpectDf(build + "/not-yet/made/either", build);
  ExpectDf(fs::relative(build, fs::current_path()).string(), build);
}

TEST_F(FreeSpace, EqualsDfOnAMountOfItsOwn) {
  if (!MountTmpfs()) GTEST_SKIP() << "mounting a tmpfs needs root";
  fs::create_directories(mount_ + "/sub");
  core_testing::WriteFile(mount_ + "/sub/filler", std::string(1024 * 1024 + 17, 'x'));
  ExpectDfExactly(mount_ + "/sub", mount_);
  ExpectDfExactly(mount_ + "//sub/", mount_);
  ExpectDfExactly(mount_ + "/missing/deeper", mount_);
  ExpectDfExactly(mount_ + "/sub/filler/below-a-file", mount_);
  ExpectDfExactly(fs::relative(mount_ + "/missing", fs::current_path()).string(), mount_);
  // Not the file system of "/" nor of the folder around the mount.
  const std::uint64_t available = ToolBox::File::GetFreeSpaceKB(mount_);
  EXPECT_LE(available, 4u * 1024 * 1024 - 1024 * 1024);

  EXPECT_TRUE(ToolBox::File::EnsureFreeSpaceKB(mount_ + "/sub", available));
  EXPECT_FALSE(ToolBox::File::EnsureFreeSpaceKB(mount_ + "/sub", available + 1));
  EXPECT_TRUE(BacklogHas("[ToolBox::File::EnsureFreeSpaceKB] Space needed: " + std::to_string(available + 1) +
                         " // Currently available space: " + std::to_string(available)));
  EXPECT_FALSE(BacklogHas("The given path does not exist"));
  // A folder still to be made: warned about, then measured where it will be.
  EXPECT_TRUE(ToolBox::File::EnsureFreeSpaceKB(mount_ + "/new", available));
  EXPECT_TRUE(BacklogHas("[ToolBox::File::EnsureFreeSpaceKB] The given path does not exist: \"" + mount_ + "/new\""));
}

TEST_F(FreeSpace, AnAmountThatCannotBeReadFailsClosed) {
  EXPECT_EQ(ToolBox::File::GetFreeSpaceKB(""), 0u);
  EXPECT_FALSE(ToolBox::File::EnsureFreeSpaceKB("", 1));
  EXPECT_TRUE(BacklogHas("[ToolBox::File::EnsureFreeSpaceKB] Failed to get free space from this path: \"\""));
  EXPECT_EQ(ToolBox::File::GetFreeSpaceKB(std::string("/tmp/a\0b", 8)), 0u);
}

TEST(NormalizedFileName, IsTheLastElementOfTheNormalisedPath) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"a//b/", "b"}, {"/", ""}, {"", ""}, {"x", "x"}, {"/srv/m/x.zip", "x.zip"}, {"\"/srv/m/x.zip\"", "x.zip"},
      {"//srv///m//", "m"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolBox::File::GetNormalizedFileName(c.path), c.name) << c.path;
}

}  // namespace
