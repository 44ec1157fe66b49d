/*
 * Reads files of different owners and modes through ReadFileAsUser on behalf of a test account,
 * then reads root's own file to show that the process kept its rights. SetUp finds the account and
 * makes a folder it can pass through, Write fills that folder, and TearDown removes it. Without
 * root the test is skipped.
 */
#include "platform/file_as_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"
#include "platform/user_test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileAsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "reading as another account needs root";
    ASSERT_TRUE(user_.Available());
    account_ = *FindUserByName(user_.Name());
    ASSERT_FALSE(MakePrivateTemporaryFolder("qvasuser", root_));
    // The execute bit for others lets the account reach a named file in this root-owned folder;
    // without it the reads expected to succeed would be refused too.
    fs::permissions(root_, fs::perms(0711));
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when root_ is still empty and there is nothing to
    // remove.
    if (!root_.empty()) fs::remove_all(root_);
  }
  std::string Write(const std::string& name, const std::string& text, fs::perms mode) {
    const std::string path = root_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // its mode changes.
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path;
  }

  testing::ScopedTestUser user_;
  UserAccount account_;
  std::string root_;
};

TEST_F(FileAsUserTest, ReadsOnlyWhatTheUserMayRead) {
  const std::string secret = Write("secret", "root's secret", fs::perms(0600));
  const std::string shared = Write("shared", "A=1\n", fs::perms(0644));
  const std::string theirs = Write("theirs", "B=2\n", fs::perms(0600));
  ASSERT_EQ(::chown(theirs.c_str(), account_.uid, account_.gid), 0);
  fs::create_directory(root_ + "/theirdir");
  ASSERT_EQ(::chown((root_ + "/theirdir").c_str(), account_.uid, account_.gid), 0);
  // The account owns the folder that holds the link, but the target is root's 0600 file, so owning
  // the link's folder must not be enough to read it.
  fs::create_symlink(secret, root_ + "/theirdir/link");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0666), 0);
  const std::string big = Write("big", std::string(2000, 'x'), fs::perms(0644));
  struct Case {
    std::string path;
    std::uint32_t code;
    std::string content;
  };
  const Case cases[] = {
      {shared, 0, "A=1\n"},
      {theirs, 0, "B=2\n"},
      {secret, kAccessDenied, ""},
      {root_ + "/theirdir/link", kAccessDenied, ""},  // followed as the user: still not readable
      {root_ + "/missing", kFileNotFound, ""},
      {root_ + "/fifo", kFileNotFound, ""},  // never blocks, never read
      {big, kInvalidData, ""},
      {"", kFileNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts non-empty so that the failing cases prove the function clears the caller's string.
    std::string content = "kept?";
    EXPECT_EQ(ReadFileAsUser(account_, c.path, 1000, content).code, c.code);
    EXPECT_EQ(content, c.content);
  }
  // The process keeps root's rights: the thread's identity went with it.
  std::string content;
  EXPECT_FALSE(ReadFileAsUser(FindUserById(0).value(), secret, 1000, content));
  EXPECT_EQ(content, "root's secret");
  EXPECT_TRUE(std::ifstream(secret).good());
}

}  // namespace
}  // namespace platform
