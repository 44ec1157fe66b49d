/*
 * Runs the handoff folder calls against the real file system, first with the current account and
 * then, when root, with a separate test account. An Error counts as true when a call failed, so
 * ASSERT_FALSE and EXPECT_FALSE around a call expect success. The tests make a folder under root_,
 * leave files of different kinds in it, read them back and remove the folder.
 */
#include "platform/handoff_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/temp_dir.h"
#include "platform/user.h"
#include "platform/user_test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root_ as the parent folder, plus the account the test runs under. A
// failed assertion in SetUp keeps the test body from running with either unset.
class HandoffFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(MakePrivateTemporaryFolder("qvhandoff", root_));
    const auto self = FindUserById(CurrentUserId());
    ASSERT_TRUE(self);
    self_ = *self;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
  UserAccount self_;
};

TEST_F(HandoffFolderTest, APrivateFolderWhoseFileIsReadOnlyAsTheUsersRegularFile) {
  std::string folder;
  ASSERT_FALSE(MakeHandoffFolder(root_, "run_", self_, folder));
  ASSERT_EQ(fs::path(folder).parent_path(), fs::path(root_));
  EXPECT_EQ(fs::path(folder).filename().string().rfind("run_", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 covers the set-id and sticky bits too, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, self_.uid);

  const std::string secret = root_ + "/secret";
  std::ofstream(secret) << "root only";
  ::chmod(secret.c_str(), 0600);
  // One kind of thing found at the path: make creates it, code is the expected Error code (0 for
  // success) and content what the caller must get.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::uint32_t code;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"a message", [](const std::string& p) { std::ofstream(p) << "line 1\r\nline 2"; }, 0, "line 1\r\nline 2"},
      {"empty", [](const std::string& p) { std::ofstream{p}; }, 0, ""},
      {"none", [](const std::string&) {}, kFileNotFound, ""},
      {"a link to a file of root's", [&](const std::string& p) { fs::create_symlink(secret, p); }, kFileNotFound, ""},
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, kFileNotFound, ""},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, kFileNotFound, ""},
      {"too long", [](const std::string& p) { std::ofstream(p) << std::string(101, 'x'); }, kInvalidData, ""},
  };
  // Numbered names (msg0, msg1, ...) keep what one case left from being met by the next.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + "/msg" + std::to_string(index++);
    c.make(path);
    // Starts non-empty, so a failing read that did not clear it would show.
    std::string content = "left over";
    EXPECT_EQ(ReadHandoffFile(path, self_.uid, 100, content).code, c.code);
    EXPECT_EQ(content, c.content);
  }
  // Whatever was left goes with the folder; the targets of links stay.
  fs::create_directory(folder + "/sub");
  // This link leads to the folder that holds secret. A removal that followed it would delete
  // secret, which is checked below.
  fs::create_directory_symlink(root_, folder + "/up");
  // A whole tree the program left, with a link to root's folder deep in it.
  fs::create_directories(folder + "/tree/a/b");
  std::ofstream(folder + "/tree/a/b/data") << std::string(4096, 'd');
  fs::create_directory_symlink(root_, folder + "/tree/a/b/up");
  EXPECT_FALSE(RemoveHandoffFolder(folder));
  // symlink_status looks at the name itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_TRUE(fs::exists(secret));
  EXPECT_FALSE(RemoveHandoffFolder(folder));  // already gone
}

// Needs two accounts, hence root. root_ is opened to 0755 because the user's shell has to pass
// through it to reach the folder.
TEST_F(HandoffFolderTest, TheFolderBelongsToTheUserAndOnlyTheirFileIsRead) {
  testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  const auto account = FindUserByName(user.Name());
  ASSERT_TRUE(account);
  ::chmod(root_.c_str(), 0755);
  std::string folder;
  ASSERT_FALSE(MakeHandoffFolder(root_, "run_", *account, folder));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account->uid);
  EXPECT_EQ(st.st_gid, account->gid);

  // The user writes the file; root's own file in its place is not read.
  StartRequest request;
  // printf adds no newline, so the content must equal the text exactly.
  request.argv = {"/bin/sh", "-c", "printf 'from the user' > " + folder + "/msg"};
  request.user = *account;
  StartedProcess started;
  ASSERT_FALSE(StartProcess(request, started));
  std::optional<std::uint32_t> exitCode;
  // The file is complete only once the shell has ended, so the read has to come after this wait.
  ASSERT_FALSE(started.handle.Wait(exitCode));
  ASSERT_EQ(exitCode, 0u);
  std::string content;
  EXPECT_FALSE(ReadHandoffFile(folder + "/msg", account->uid, 100, content));
  EXPECT_EQ(content, "from the user");
  std::ofstream(folder + "/root") << "root's";
  // Root could read this file, so the refusal comes from the owner check alone. content still
  // holds the user's text from the read before, which makes the emptiness check below meaningful.
  EXPECT_EQ(ReadHandoffFile(folder + "/root", account->uid, 100, content).code, kAccessDenied);
  EXPECT_TRUE(content.empty());
  EXPECT_FALSE(RemoveHandoffFolder(folder));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace platform
