/*
 * Checks how an account's desktop folder is found, at two levels. The first test feeds text to the
 * value parser with a fixed home, so it needs no file and no rights. The second runs the whole
 * lookup on a real temporary account, as one sequence in which a step starts from what the step
 * before left on disk. When the file does not count the result is Desktop under the home, and the
 * reason text tells a refusal from an absent file.
 */
#include "platform/user_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/user.h"
#include "platform/user_test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The last assignment of the key decides, even when it is unusable: Good followed by bad gives
// nothing, not Good. A backslash before a quote, a dollar sign, a backtick or another backslash is
// dropped, while \n stays as two characters.
TEST(UserDirsValue, OnlyTheFilesOwnFormsCount) {
  const std::string home = "/home/u";
  const struct {
    const char* content;
    const char* value;  // nullptr: does not count
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", "/home/u/Bureau"},
      {"# comment\n  XDG_DESKTOP_DIR=\"$HOME/Mon Bureau\"  # note\n", "/home/u/Mon Bureau"},
      {"XDG_DESKTOP_DIR=\"/srv/desk/\"", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "/home/u"},
      {"XDG_DESKTOP_DIR=\"$HOME/a\\\"b\\$c\\`d\\\\e\\n\"\n", "/home/u/a\"b$c`d\\e\\n"},
      {"XDG_DESKTOP_DIR=\"$HOME/One\"\nXDG_DESKTOP_DIR=\"$HOME/Two\"\n", "/home/u/Two"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\nXDG_DESKTOP_DIR=\"$HOME/D\"\r\n", "/home/u/D"},
      {"", nullptr},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", nullptr},
      {"XDG_DESKTOP_DIR=\"Desktop\"\n", nullptr},
      {"XDG_DESKTOP_DIR=\"$HOME/$(id)\"\n", nullptr},
      {"XDG_DESKTOP_DIR=\"$(touch /tmp/x)\"\n", nullptr},
      {"XDG_DESKTOP_DIR=\"$HOME/`id`\"\n", nullptr},
      {"XDG_DESKTOP_DIR=\"$USER/x\"\n", nullptr},
      {"XDG_DESKTOP_DIR=\"${HOME}/x\"\n", nullptr},
      {"XDG_DESKTOP_DIR=\"$HOMEx\"\n", nullptr},
      {"XDG_DESKTOP_DIR=$HOME/x\n", nullptr},
      {"XDG_DESKTOP_DIR=\"/x\"; rm -rf /\n", nullptr},
      {"XDG_DESKTOP_DIR=\"/x\n", nullptr},
      {"XDG_DESKTOP_DIR=\"\"\n", nullptr},
      {"XDG_DESKTOP_DIR=\"$HOME/Good\"\nXDG_DESKTOP_DIR=\"bad\"\n", nullptr},
      {"export XDG_DESKTOP_DIR=\"/x\"\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto value = UserDirsValue(c.content, "XDG_DESKTOP_DIR", home);
    if (c.value == nullptr) {
      // The message is evaluated only when the check fails, which is when value holds something to
      // print.
      EXPECT_FALSE(value) << *value;
    } else {
      EXPECT_EQ(value.value_or("<none>"), c.value);
    }
  }
  // The explicit length keeps the NUL inside the value; built from the pointer alone, the string
  // would end after /a.
  EXPECT_FALSE(UserDirsValue(std::string("XDG_DESKTOP_DIR=\"/a\0b\"", 23), "XDG_DESKTOP_DIR", home));
}

// Root reads another account's file only as that account's own regular
// file, reached without a link below the home, within 16 KiB.
TEST(DesktopFolderOfUser, TakesOnlyTheAccountsOwnFile) {
  testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = FindUserByName(user.Name());
  ASSERT_TRUE(account);
  const std::string config = account->home + "/.config";
  const std::string file = config + "/user-dirs.dirs";
  // The test runs as root, so what it creates is root's until handed over here. A failed assertion
  // leaves only this lambda, not the test.
  const auto own = [&](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), account->uid, account->gid), 0); };
  std::string refused;

  EXPECT_EQ(DesktopFolderOfUser(*account, &refused), account->home + "/Desktop");
  EXPECT_EQ(refused, "");
  fs::create_directories(config);
  own(config);
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the lookup reads it.
  std::ofstream(file) << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
  own(file);
  EXPECT_EQ(DesktopFolderOfUser(*account, &refused), account->home + "/Bureau");
  EXPECT_EQ(refused, "");

  // Another owner's file (root's here) does not count.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(DesktopFolderOfUser(*account, &refused), account->home + "/Desktop");
  EXPECT_EQ(refused, "owned by another account");

  // A link, even to a file of the account's own, is not followed.
  const std::string elsewhere = account->home + "/elsewhere";
  std::ofstream(elsewhere) << "XDG_DESKTOP_DIR=\"$HOME/Linked\"\n";
  own(elsewhere);
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  EXPECT_EQ(DesktopFolderOfUser(*account, &refused), account->home + "/Desktop");
  EXPECT_EQ(refused, "a link");

  // Nor is a linked .config.
  fs::remove(file);
  // The real folder and file stay the account's own, which leaves the link as the one thing to
  // refuse.
  fs::rename(config, account->home + "/real-config");
  std::ofstream(account->home + "/real-config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Linked\"\n";
  own(account->home + "/real-config/user-dirs.dirs");
  fs::create_symlink(account->home + "/real-config", config);
  EXPECT_EQ(DesktopFolderOfUser(*account, &refused), account->home + "/Desktop");
  EXPECT_NE(refused, "");
  fs::remove(config);
  fs::create_directories(config);

  // A FIFO would block a reader: it is not opened for waiting, and refused.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  own(file);
  EXPECT_EQ(DesktopFolderOfUser(*account, &refused), account->home + "/Desktop");
  EXPECT_EQ(refused, "not a regular file");
  fs::remove(file);

  // Larger than 16 KiB.
  std::ofstream(file) << std::string(kUserDirsMaxBytes, '#') << "\nXDG_DESKTOP_DIR=\"$HOME/Far\"\n";
  own(file);
  // A reader that merely stopped at the limit would see one long comment and also give Desktop, so
  // the reason is what proves the refusal.
  EXPECT_EQ(DesktopFolderOfUser(*account, &refused), account->home + "/Desktop");
  EXPECT_EQ(refused, "larger than 16 KiB");
}

}  // namespace
}  // namespace platform
