/*
 * Runs the path rule against a real folder tree whose owners and modes SetUp sets, which takes
 * root's rights. One test only checks paths and compares the reasons; the other makes folders and
 * also looks on the disk that refused calls left nothing behind. An Error converts to true when
 * something went wrong, which is why success is written as EXPECT_FALSE. Each test gets a fresh
 * tree, removed again in TearDown.
 */
#include "platform/user_path.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// The tests run as root: the user is root here, and "another account" is a
// number no one uses.
constexpr std::uint32_t kUser = 0;
constexpr std::uint32_t kOther = 4343;

// A folder tree under a fresh folder (mode 0755) of the shared temporary
// folder:
//   own/, root/ the user's, 0755
//   other/      another's, 0755        open/       root's, 0777
//   sticky/     root's, 1777, holding  mine/ (the user's) and  theirs/ (another's)
//   own/file    the user's file        own/link -> /etc   own/filelink -> /etc/passwd
class UserPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
    std::string pattern = (fs::temp_directory_path() / "userpathXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    Folder("own", 0755, kUser);
    Folder("root", 0755, 0);
    Folder("other", 0755, kOther);
    Folder("open", 0777, 0);
    Folder("sticky", 01777, 0);
    Folder("sticky/mine", 0755, kUser);
    Folder("sticky/theirs", 0755, kOther);
    // When creat fails, close gets -1 and fails too, so this one check covers both calls.
    ASSERT_TRUE(::close(::creat((base_ + "/own/file").c_str(), 0644)) == 0);
    ASSERT_EQ(::chown((base_ + "/own/file").c_str(), kUser, kUser), 0);
    fs::create_symlink("/etc", base_ + "/own/link");
    fs::create_symlink("/etc/passwd", base_ + "/own/filelink");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  // name is relative to base_, and its parent must exist. The mode is set by chmod because mkdir
  // takes the umask off: 0777 under umask 022 would become 0755, and open/ would no longer be
  // writable by others. A failed assertion leaves only this function, not SetUp.
  void Folder(const std::string& name, mode_t mode, std::uint32_t owner) {
    const std::string path = base_ + "/" + name;
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }
  std::string base_;
};

TEST_F(UserPathTest, CheckFollowsTheRuleElementByElement) {
  struct Case {
    std::string path;
    bool passes;
    std::string reasonPart;
  };
  // A path passes once the walk meets a missing element, as in /own/missing/deeper/still, but
  // /other/x is refused at other before x is looked for. The reason for a dot element names both
  // forms, so the /own/./file case looks for ".." as well.
  const Case cases[] = {
      {"/own", true, ""},
      {"/own/file", true, ""},
      {"/own/missing/deeper/still", true, ""},
      {"/root/new", true, ""},
      {"/sticky/mine/x", true, ""},
      {"/sticky/new", true, ""},
      {"/other", false, "belongs to another account"},
      {"/other/x", false, "belongs to another account"},
      {"/open/x", false, "writable by group or others"},
      {"/sticky/theirs", false, "sticky folder"},
      {"/sticky/theirs/x", false, "sticky folder"},
      {"/own/link/passwd", false, "is a link"},
      {"/own/filelink", false, "is a link"},
      {"/own/file/x", false, "is not a folder"},
      {"/own/../other", false, "\"..\""},
      {"/own/./file", false, "\"..\""},
  };
  for (const Case& entry : cases) {
    std::string reason;
    const platform::Error error = platform::CheckPathOfUser(base_ + entry.path, kUser, reason);
    EXPECT_EQ(!error, entry.passes) << entry.path << ": " << reason;
    if (!entry.passes) {
      EXPECT_EQ(error.code, platform::kAccessDenied) << entry.path;
      EXPECT_NE(reason.find(entry.reasonPart), std::string::npos) << entry.path << ": " << reason;
    }
  }
  std::string reason;
  EXPECT_TRUE(platform::CheckPathOfUser("own/file", kUser, reason));
  EXPECT_NE(reason.find("not absolute"), std::string::npos);
  // The length 7 counts 4 characters, the NUL and 2 more; without it the string would end at /own
  // and pass.
  EXPECT_TRUE(platform::CheckPathOfUser(base_ + std::string("/own\0/x", 7), kUser, reason));
  EXPECT_NE(reason.find("NUL"), std::string::npos);
  // For any other user, even root's own entries in a sticky folder (the
  // test's folder in /tmp) are not theirs.
  EXPECT_TRUE(platform::CheckPathOfUser(base_ + "/own", kOther, reason));
  EXPECT_NE(reason.find("sticky folder"), std::string::npos) << reason;
}

TEST_F(UserPathTest, MakeFoldersMakesEachLevelAndNeverThroughALink) {
  std::string reason;
  ASSERT_FALSE(platform::MakeFoldersOfUser(base_ + "/root/a/b/c", kUser, reason)) << reason;
  EXPECT_TRUE(fs::is_directory(base_ + "/root/a/b/c"));
  // Already there: success again.
  EXPECT_FALSE(platform::MakeFoldersOfUser(base_ + "/root/a/b/c", kUser, reason)) << reason;

  const struct {
    std::string path;
    std::string made;  // what must not appear
    std::string reasonPart;
  } refusals[] = {
      {"/own/link/quorvane-user-path-test", "/etc/quorvane-user-path-test", "is a link"},
      {"/other/a", "/other/a", "belongs to another account"},
      {"/open/a", "/open/a", "writable by group or others"},
      {"/sticky/theirs/a", "/sticky/theirs/a", "sticky folder"},
      {"/own/file", "", "is not a folder"},
      {"/own/file/a", "", "is not a folder"},
  };
  for (const auto& entry : refusals) {
    const platform::Error error = platform::MakeFoldersOfUser(base_ + entry.path, kUser, reason);
    EXPECT_TRUE(error) << entry.path;
    EXPECT_NE(reason.find(entry.reasonPart), std::string::npos) << entry.path << ": " << reason;
    // An empty made means that the case has nothing to look for on disk: own/file is there from
    // the start.
    if (!entry.made.empty()) {
      // A path under /etc lies outside the tree and is taken as it stands; the others are
      // completed with base_.
      const std::string made = entry.made.front() == '/' && entry.made.rfind("/etc", 0) == 0 ? entry.made
                                                                                            : base_ + entry.made;
      // symlink_status does not follow links, so even a dangling link left there would count as
      // made.
      EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << made;
    }
  }
}

}  // namespace
