/*
 * Exercises UsersOwnFolder on a real file system: it makes the folder, finds it again, and then
 * refuses it in three altered states. Root is needed because the folder is given to another uid,
 * so the test is skipped for any other account.
 */
#include "launcher/functions/request_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "launcher/core/core_test_support.h"

namespace fs = std::filesystem;

namespace {

class UsersOwnFolderTest : public core_testing::CoreTest {};

TEST_F(UsersOwnFolderTest, MadeForTheUserAloneAndNeverThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  platform::UserAccount nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  const std::string parent = root_ + "/Media";
  fs::create_directories(parent);
  const std::string expected = parent + "/u65534";
  std::string reason;
  ASSERT_EQ(FunctionalCore::UsersOwnFolder(parent, nobody, reason), expected) << reason;
  struct stat st {};
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 includes the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  // Made once, used again.
  EXPECT_EQ(FunctionalCore::UsersOwnFolder(parent, nobody, reason), expected);
  // Open to others, another account's, or a link in its place: refused.
  const struct {
    const char* what;
    void (*prepare)(const std::string& folder, const std::string& root);
  } refused[] = {
      {"open to others", [](const std::string& f, const std::string&) { fs::permissions(f, fs::perms(0755)); }},
      {"root's", [](const std::string& f, const std::string&) { ASSERT_EQ(::chown(f.c_str(), 0, 0), 0); }},
      {"a link", [](const std::string& f, const std::string& r) {
         // The link's target belongs to the user and has mode 0700, so it would pass the owner and
         // mode checks; only the link itself can be the reason for refusal.
         fs::remove_all(f);
         fs::create_directories(r + "/other");
         ASSERT_EQ(::chown((r + "/other").c_str(), 65534, 65534), 0);
         fs::permissions(r + "/other", fs::perms(0700));
         fs::create_directory_symlink(r + "/other", f);
       }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Each case starts from a folder that was just made and accepted, so the refusal that follows
    // can only come from what prepare changed.
    fs::remove_all(expected, ignored);
    ASSERT_EQ(FunctionalCore::UsersOwnFolder(parent, nobody, reason), expected);
    c.prepare(expected, root_);
    reason.clear();
    EXPECT_EQ(FunctionalCore::UsersOwnFolder(parent, nobody, reason), "");
    EXPECT_FALSE(reason.empty());
  }
}

}  // namespace
