/*
 * Runs CheckTrustedProgram on real files, folders and links, and compares the error code and the
 * text of the refusal. The table test makes its entries under the running account, so they meet
 * the owner rule and a refusal there comes from a mode, a file type, a link's target or the form
 * of the path. The second test gives entries to another account and therefore needs root. Both
 * work below a private temporary folder made for each test.
 */
#include "platform/trusted_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/temp_dir.h"
#include "platform/user.h"
#include "platform/user_test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The check walks the whole path, so the accepted cases also need each folder above root_ to pass;
// a shared temporary folder does so by its sticky bit.
class TrustedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(MakePrivateTemporaryFolder("qvtrust", root_)); }
  void TearDown() override { fs::remove_all(root_); }

  // The mode is set by chmod after the file is written, since the mode of a newly created file is
  // cut by the umask: with umask 022 a requested 0775 would become 0755, and the group-writable
  // case would test nothing.
  static void MakeProgram(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  std::string root_;
};

TEST_F(TrustedProgramTest, OnlyFilesNobodyElseCouldChangeOrSwap) {
  struct Case {
    std::string name;
    // Makes the case under `dir` and gives the path to examine.
    std::function<std::string(const std::string& dir)> make;
    std::uint32_t code;  // 0: accepted
    std::string reason;  // a piece of the refusal's reason
  };
  const std::vector<Case> cases = {
      {"root's program", [](const std::string& d) { MakeProgram(d + "/p", 0755); return d + "/p"; }, 0, ""},
      {"read-only program", [](const std::string& d) { MakeProgram(d + "/p", 0500); return d + "/p"; }, 0, ""},
      {"in a sticky folder open to all",
       [](const std::string& d) {
         // The folder can be written by everyone, yet passes: with the sticky bit set, others
         // cannot rename or remove a program they do not own. The chmod is separate because the
         // umask would cut the mode at creation.
         fs::create_directory(d + "/sticky");
         ::chmod((d + "/sticky").c_str(), 01777);
         MakeProgram(d + "/sticky/p", 0755);
         return d + "/sticky/p";
       },
       0, ""},
      {"missing", [](const std::string& d) { return d + "/none"; }, kFileNotFound, ""},
      {"missing folder", [](const std::string& d) { return d + "/none/p"; }, kFileNotFound, ""},
      {"group-writable", [](const std::string& d) { MakeProgram(d + "/p", 0775); return d + "/p"; }, kAccessDenied,
       "writable by group or others (mode 775)"},
      {"writable by others", [](const std::string& d) { MakeProgram(d + "/p", 0757); return d + "/p"; }, kAccessDenied,
       "writable by group or others"},
      {"in a folder open to all",
       [](const std::string& d) {
         // The sticky case without its sticky bit. The program itself has an acceptable mode, so
         // the refusal must come from the folder, where anyone could swap the file.
         fs::create_directory(d + "/open");
         ::chmod((d + "/open").c_str(), 0777);
         MakeProgram(d + "/open/p", 0755);
         return d + "/open/p";
       },
       kAccessDenied, "the folder"},
      {"a link of root's to root's program",
       [](const std::string& d) {
         MakeProgram(d + "/p", 0755);
         fs::create_symlink(d + "/p", d + "/link");
         return d + "/link";
       },
       0, ""},
      {"through a relative folder link of root's",
       [](const std::string& d) {
         fs::create_directory(d + "/real");
         MakeProgram(d + "/real/p", 0755);
         // The target is relative to the folder that holds the link. If `d` ends in "/9", the link
         // reads "../9/real": up from `d` to root_, then down again to the real folder. So ".." is
         // accepted inside a link's target, although the case "leaving by .." shows it refused in
         // the path given.
         fs::create_directory_symlink("../" + fs::path(d).filename().string() + "/real", d + "/via");
         return d + "/via/p";
       },
       0, ""},
      {"the system's shell", [](const std::string&) { return std::string("/bin/sh"); }, 0, ""},
      {"a link of root's to a program open to all",
       [](const std::string& d) {
         // The link passes the owner rule, so this shows that the target's own mode is examined
         // too: 0757 has the write bit for others.
         MakeProgram(d + "/p", 0757);
         fs::create_symlink("p", d + "/link");
         return d + "/link";
       },
       kAccessDenied, "writable by group or others"},
      {"a link of root's into a folder open to all",
       [](const std::string& d) {
         fs::create_directory(d + "/open");
         ::chmod((d + "/open").c_str(), 0777);
         // Link and program are both acceptable here; the refusal shows that the folders on the
         // way to a link's target are held to the same rule as those on the path given.
         MakeProgram(d + "/open/p", 0755);
         fs::create_symlink(d + "/open/p", d + "/link");
         return d + "/link";
       },
       kAccessDenied, "the folder"},
      {"a loop of links",
       [](const std::string& d) {
         // a leads to b and b to a, and both links belong to the running account, so the owner
         // rule never stops the walk: only a limit on the number of links ends it.
         fs::create_symlink("b", d + "/a");
         fs::create_symlink("a", d + "/b");
         return d + "/a";
       },
       kAccessDenied, "one link too many"},
      {"a folder", [](const std::string& d) { fs::create_directory(d + "/dir"); return d + "/dir"; }, kAccessDenied,
       "not a regular file"},
      {"a FIFO", [](const std::string& d) { ::mkfifo((d + "/fifo").c_str(), 0700); return d + "/fifo"; },
       kAccessDenied, "not a regular file"},
      {"a file on the way",
       [](const std::string& d) { MakeProgram(d + "/p", 0755); return d + "/p/q"; }, kAccessDenied,
       "is not a folder"},
      {"leaving by ..",
       [](const std::string& d) { MakeProgram(d + "/p", 0755); return d + "/x/../p"; }, kAccessDenied, "\"..\""},
      {"relative", [](const std::string&) { return std::string("p"); }, kAccessDenied, "not absolute"},
      {"empty", [](const std::string&) { return std::string(); }, kAccessDenied, "not absolute"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case lets names such as "p" and "link" recur, and keeps one
    // case's open mode away from the others.
    const std::string dir = root_ + "/" + std::to_string(index++);
    fs::create_directory(dir);
    const std::string path = c.make(dir);
    std::string reason;
    const Error error = CheckTrustedProgram(path, reason);
    EXPECT_EQ(error.code, c.code) << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // A caller may show `reason` as the refusal, so an accepted path must leave none behind.
    if (c.code == 0) {
      EXPECT_TRUE(reason.empty());
    }
  }
}

TEST_F(TrustedProgramTest, ProgramsOrFoldersOfAnotherAccountAreRefused) {
  testing::ScopedTestUser user;
  // Giving a file to another account takes root's rights, so without them the test is skipped, not
  // failed.
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  const auto account = FindUserByName(user.Name());
  ASSERT_TRUE(account);
  MakeProgram(root_ + "/theirs", 0755);
  ASSERT_EQ(::chown((root_ + "/theirs").c_str(), account->uid, account->gid), 0);
  // The folder changes hands before the program is made in it. The program therefore stays root's
  // own, and only the folder's owner can be the cause of the refusal.
  fs::create_directory(root_ + "/their_folder");
  ASSERT_EQ(::chown((root_ + "/their_folder").c_str(), account->uid, account->gid), 0);
  MakeProgram(root_ + "/their_folder/p", 0755);
  for (const std::string& path : {root_ + "/theirs", root_ + "/their_folder/p"}) {
    SCOPED_TRACE(path);
    std::string reason;
    EXPECT_EQ(CheckTrustedProgram(path, reason).code, kAccessDenied);
    EXPECT_NE(reason.find("belongs to the account " + std::to_string(account->uid)), std::string::npos) << reason;
  }
  // A link the other account made, even in root's folder and to root's own
  // program, is never followed.
  MakeProgram(root_ + "/mine", 0755);
  fs::create_symlink(root_ + "/mine", root_ + "/their_link");
  // lchown changes the link itself. chown would follow it and give away "mine" instead, and the
  // refusal would then be about the program's owner, not the link's.
  ASSERT_EQ(::lchown((root_ + "/their_link").c_str(), account->uid, account->gid), 0);
  std::string reason;
  EXPECT_EQ(CheckTrustedProgram(root_ + "/their_link", reason).code, kAccessDenied);
  EXPECT_NE(reason.find("is a link of the account " + std::to_string(account->uid)), std::string::npos) << reason;
}

}  // namespace
}  // namespace platform
