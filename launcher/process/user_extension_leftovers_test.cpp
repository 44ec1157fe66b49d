/*
 * Starts real processes, notes their ids in the token folder and runs UserExtension::Initialize,
 * which goes through such notes to end helpers left over from an earlier run. The records have to
 * be in place before that call. Afterwards the process states, the folder's contents and the log
 * show which records were acted on.
 */
#include "launcher/process/user_extension_leftovers.h"

#include <gtest/gtest.h>

#include "launcher/foundation/toolbox_file.h"
#include "launcher/process/user_extension.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/user_test_support.h"

namespace {

class Leftovers : public process_test::HelperTest {
 protected:
  std::string TokenFolder() {
    std::string folder;
    // EXPECT and not ASSERT, because gtest's fatal assertions only compile in functions returning
    // void.
    EXPECT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TOKEN_PATH, folder, true));
    return folder;
  }

  static platform::ProcessHandle StartAs(const std::optional<platform::UserAccount>& account,
                                         std::vector<std::string> argv) {
    platform::StartRequest request;
    request.argv = std::move(argv);
    request.user = account;
    platform::StartedProcess started;
    // StartProcess returns an error value, so false means the start succeeded.
    EXPECT_FALSE(platform::StartProcess(request, started));
    return std::move(started.handle);
  }
};

TEST_F(Leftovers, OnlyOurHelperRunningAsItsRecordedUserIsKilled) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  const std::string folder = TokenFolder();
  auto helper = StartHelperAs(*account, "qvleft");
  auto otherProgram = StartAs(account, {"/bin/sleep", "1000"});      // a recorded id now used by another program
  auto otherUser = StartHelperAs(*platform::FindUserById(0), "qvleft2");  // our program, but not the recorded user
  UserExtensionLeftovers::Record(helper.Pid(), account->uid);
  UserExtensionLeftovers::Record(otherProgram.Pid(), account->uid);
  // The process runs as uid 0 but is recorded under the test user's uid; this mismatch alone must
  // spare it.
  UserExtensionLeftovers::Record(otherUser.Pid(), account->uid);
  core_testing::WriteFile(folder + "/bad", "  abc\n");
  core_testing::WriteFile(folder + "/empty", "");
  // Leading blanks and trailing letters still give a pid, as "  4242xyz" reads as 4242, but the
  // second line with the account is absent.
  core_testing::WriteFile(folder + "/noaccount", "  " + std::to_string(otherUser.Pid()) + "xyz\n");

  ASSERT_TRUE(UserExtension::Initialize());

  std::optional<std::uint32_t> code;
  EXPECT_FALSE(helper.Wait(code));
  // 128 plus signal 9 (SIGKILL), so 137: the helper was killed and did not exit by itself.
  EXPECT_EQ(code, 128u + 9u);
  EXPECT_EQ(otherProgram.Status().state, platform::ProcessState::kRunning);
  EXPECT_EQ(otherUser.Status().state, platform::ProcessState::kRunning);
  std::vector<std::string> left;
  ToolBox::File::List(folder, left);
  // Every record goes, including the unreadable ones and those whose process was spared.
  EXPECT_TRUE(left.empty());
  const std::string log = LogText();
  EXPECT_NE(log.find("[UserExtension::Initialize] Killed leftover [" + std::to_string(helper.Pid()) + "] !"),
            std::string::npos);
  EXPECT_NE(log.find("[UserExtension::Initialize] The file \"" + folder + "/bad\" does not contain a valid pid! (stoi)\n"
                     "file content:[  abc]"),
            std::string::npos);
  EXPECT_NE(log.find("[UserExtension::Initialize] Empty leftover data file: [" + folder + "/empty]"), std::string::npos);
  EXPECT_NE(log.find("[UserExtension::Initialize] The leftover [" + std::to_string(otherUser.Pid()) + "] is no longer"),
            std::string::npos);
  otherProgram.Kill();
  otherUser.Kill();
}

TEST_F(Leftovers, RecordsInAFolderOthersMayWriteAreNotTrusted) {
  const std::string folder = TokenFolder();
  // Must precede Record, which is expected to write nothing into a folder with this mode.
  std::filesystem::permissions(folder, std::filesystem::perms(0777));
  auto sleeper = StartAs(std::nullopt, {"/bin/sleep", "1000"});
  core_testing::WriteFile(folder + "/planted", std::to_string(sleeper.Pid()) + "\n0\n");
  UserExtensionLeftovers::Record(sleeper.Pid(), 0);
  ASSERT_TRUE(UserExtension::Initialize());
  EXPECT_EQ(sleeper.Status().state, platform::ProcessState::kRunning);
  // Initialize removes the records it handles, so a surviving file shows that this folder was left
  // alone.
  EXPECT_TRUE(std::filesystem::exists(folder + "/planted"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/ue_" + std::to_string(sleeper.Pid())));
  sleeper.Kill();
}

}  // namespace
