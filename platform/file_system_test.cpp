#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class FileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "platform_fs_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string At(const std::string& name) const { return folder_ + "/" + name; }
  static void Write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string folder_;
};

TEST_F(FileSystem, RenameNeverReplaces) {
  Write(At("a"), "a");
  Write(At("b"), "b");
  const platform::Error clash = platform::RenameNoReplace(At("a"), At("b"));
  EXPECT_EQ(clash.code, platform::kAlreadyExists);
  EXPECT_EQ(clash.errnoValue, EEXIST);
  EXPECT_EQ(platform::GetLastError().code, platform::kAlreadyExists);
  EXPECT_EQ(Read(At("b")), "b");
  EXPECT_FALSE(platform::RenameNoReplace(At("a"), At("c")));
  EXPECT_EQ(Read(At("c")), "a");
  EXPECT_EQ(platform::RenameNoReplace(At("missing"), At("d")).code, platform::kFileNotFound);
}

TEST_F(FileSystem, CopyFileDataReportsTheFailingSide) {
  std::string content(300000, 'z');
  Write(At("src"), content);
  fs::permissions(At("src"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  bool sourceFailed = true;
  EXPECT_FALSE(platform::CopyFileData(At("src"), At("dst"), sourceFailed));
  EXPECT_EQ(Read(At("dst")), content);
  EXPECT_TRUE((fs::status(At("dst")).permissions() & fs::perms::owner_exec) != fs::perms::none);

  EXPECT_EQ(platform::CopyFileData(At("missing"), At("x"), sourceFailed).code, platform::kFileNotFound);
  EXPECT_TRUE(sourceFailed);
  EXPECT_EQ(platform::CopyFileData(At("src"), At("no/dir/x"), sourceFailed).code, platform::kFileNotFound);
  EXPECT_FALSE(sourceFailed);
  fs::create_directory(At("dir"));
  EXPECT_EQ(platform::CopyFileData(At("dir"), At("y"), sourceFailed).errnoValue, EISDIR);
  EXPECT_TRUE(sourceFailed);
  // A full device is reported, not taken for a finished copy.
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(platform::CopyFileData(At("src"), "/dev/full", sourceFailed).errnoValue, ENOSPC);
    EXPECT_FALSE(sourceFailed);
  }
}

TEST_F(FileSystem, InfoTimesAndListing) {
  Write(At("f"), "12345");
  ASSERT_FALSE(platform::SetFileTimes(At("f"), 1000, 5, 2000, 7));
  platform::FileInfo info;
  ASSERT_FALSE(platform::GetFileInfo(At("f"), info));
  EXPECT_TRUE(info.isRegular);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.accessTime, 1000);
  EXPECT_EQ(info.modifyTime, 2000);
  EXPECT_EQ(info.modifyNanoseconds, 7);
  fs::create_symlink(At("f"), At("link"));
  ASSERT_FALSE(platform::GetFileInfo(At("link"), info, false));
  EXPECT_TRUE(info.isSymlink);
  EXPECT_TRUE(platform::PathExists(At("link")));
  EXPECT_FALSE(platform::PathExists(At("none")));

  std::vector<std::string> names;
  ASSERT_FALSE(platform::ListDirectory(folder_, names));
  EXPECT_EQ(names, (std::vector<std::string>{"f", "link"}));
  EXPECT_EQ(platform::ListDirectory(At("none"), names).code, platform::kFileNotFound);
  EXPECT_FALSE(platform::MakeDirectory(At("d")));
  EXPECT_EQ(platform::MakeDirectory(At("d")).code, platform::kAlreadyExists);
  EXPECT_FALSE(platform::RemoveDirectory(At("d")));
  EXPECT_FALSE(platform::RemoveFile(At("link")));
  EXPECT_TRUE(fs::exists(At("f")));
  EXPECT_FALSE(platform::CheckAccess(At("f"), true, true, false));
}

}  // namespace
