#include "platform/private_file.h"

#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>


namespace platform {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "privfileXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string root_;
};

TEST_F(PrivateFileTest, MakesAPrivateFolderAndAcceptsItAgain) {
  const std::string folder = root_ + "/mine";
  EXPECT_FALSE(MakePrivateFolder(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(MakePrivateFolder(folder));
}

TEST_F(PrivateFileTest, RefusesFoldersOthersCouldControl) {
  const std::string writable = root_ + "/writable";
  fs::create_directory(writable);
  ::chmod(writable.c_str(), 0777);
  const std::string link = root_ + "/link";
  fs::create_directory_symlink(root_, link);
  const std::string file = root_ + "/file";
  std::ofstream(file) << "x";

  EXPECT_EQ(MakePrivateFolder(writable).code, kAccessDenied);
  EXPECT_EQ(MakePrivateFolder(link).code, kAccessDenied);
  EXPECT_EQ(MakePrivateFolder(file).code, kAccessDenied);
  if (::geteuid() == 0) {
    const std::string foreign = root_ + "/foreign";
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(MakePrivateFolder(foreign).code, kAccessDenied);
  }
  EXPECT_TRUE(MakePrivateFolder(root_ + "/missing/child"));
}

TEST_F(PrivateFileTest, ReplacesWholeFilesKeepingTheirMode) {
  const std::string path = root_ + "/save";
  ASSERT_FALSE(ReplaceFileAtomically(path, "first\n", 0644));
  EXPECT_EQ(Read(path), "first\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(ReplaceFileAtomically(path, "second", 0644));
  EXPECT_EQ(Read(path), "second");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Nothing but the file itself is left in the folder.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(root_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(PrivateFileTest, FailureLeavesNothingBehind) {
  EXPECT_EQ(ReplaceFileAtomically(root_ + "/no/such/folder/save", "x", 0644).code, kFileNotFound);
  EXPECT_TRUE(ReplaceFileAtomically("", "x", 0644));
}

}  // namespace
}  // namespace platform
