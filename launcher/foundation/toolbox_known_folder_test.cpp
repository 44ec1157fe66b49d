// The desktop folder against xdg-user-dir (package xdg-user-dirs) run with
// the same HOME and XDG_CONFIG_HOME, and the session user's folder as root
// reads it.
#include "launcher/foundation/toolbox_known_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "launcher/foundation/toolbox_test_support.h"
#include "platform/session.h"
#include "platform/user.h"
#include "platform/user_test_support.h"

namespace {

namespace fs = std::filesystem;


// Sets an environment variable for the life of the object (unset: nullopt).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class KnownFolder : public toolbox_test::LoggingTest {
 protected:
  void TearDown() override {
    platform::SetSessionProvider(nullptr);
    core_testing::CoreTest::TearDown();
  }

  static std::string Desktop() {
    std::string out = "unchanged";
    EXPECT_TRUE(ToolBox::GetKnownFolderIdValue(ToolBox::FOLDERID_Desktop, out));
    return out;
  }
};

TEST(GuidToString, IsLowerCaseInBraces) {
  EXPECT_EQ(ToolBox::GuidToString(ToolBox::FOLDERID_Desktop), "{b4bfcc3a-db2c-424c-b029-7fe99a87c641}");
  EXPECT_EQ(ToolBox::GuidToString(ToolBox::Guid{}), "{00000000-0000-0000-0000-000000000000}");
  const ToolBox::Guid all = {0xFFFFFFFFu, 0xFFFF, 0xFFFF, {255, 255, 255, 255, 255, 255, 255, 255}};
  EXPECT_EQ(ToolBox::GuidToString(all).size(), 38u);
}

// Homes of the test, each with its own file (or none), in the config folder
// of the home or in one XDG_CONFIG_HOME names.
TEST_F(KnownFolder, TheDesktopIsWhatXdgUserDirSaysForTheFilesOwnForms) {
  if (std::system("command -v xdg-user-dir >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdg-user-dir is missing";
  const struct {
    const char* content;       // nullptr: no file
    bool inXdgConfigHome;      // the file is found through XDG_CONFIG_HOME
    const char* desktop;       // below the home
    bool asXdgUserDir;         // xdg-user-dir gives the same (it runs the file as shell)
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", false, "/Bureau", true},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", true, "/Schreibtisch", true},
      {nullptr, false, "/Desktop", true},
      {nullptr, true, "/Desktop", true},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", false, "/Desktop", true},
      {"# a comment\nXDG_DESKTOP_DIR=\"$HOME/Mon Bureau\"\n", false, "/Mon Bureau", true},
      {"XDG_DESKTOP_DIR=\"$HOME/$(echo ran > /dev/null; echo X)\"\n", false, "/Desktop", false},
      {"XDG_DESKTOP_DIR=\"Bureau\"\n", false, "/Desktop", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    const std::string home = root_ + "/home" + std::to_string(index++);
    const std::string config = c.inXdgConfigHome ? root_ + "/xdg" + std::to_string(index) : home + "/.config";
    fs::create_directories(home);
    fs::create_directories(config);
    if (c.content) core_testing::WriteFile(config + "/user-dirs.dirs", c.content);
    ScopedVariable homeVariable("HOME", home);
    ScopedVariable xdgVariable("XDG_CONFIG_HOME",
                               c.inXdgConfigHome ? std::optional<std::string>(config) : std::nullopt);
    EXPECT_EQ(Desktop(), home + c.desktop);
    if (c.asXdgUserDir) EXPECT_EQ(toolbox_test::CommandOutput("xdg-user-dir DESKTOP"), home + c.desktop);
  }
  EXPECT_TRUE(BacklogHas("[ToolBox::GetKnownFolderIdValue] Trying to retrieve the value of KnownFolderID "
                         "[{b4bfcc3a-db2c-424c-b029-7fe99a87c641}] using the current session"));
  EXPECT_TRUE(BacklogHas("[ToolBox::GetKnownFolderIdValue] The KnownFolder [{b4bfcc3a-db2c-424c-b029-7fe99a87c641}] "
                         "has been resolved to: \"" + root_ + "/home0/Bureau\""));
}

TEST_F(KnownFolder, AnotherKnownFolderIsNotFoundAndLeavesTheOutputAlone) {
  std::string out = "unchanged";
  const ToolBox::Guid documents = {0xFDD39AD0u, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
  EXPECT_FALSE(ToolBox::GetKnownFolderIdValue(documents, out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(BacklogHas("[ToolBox::GetKnownFolderIdValue] SHGetKnownFolderPath FAILED (0x80070002)!"));
}

// As root with the session of a second account: that account's own folder,
// from its own file; a link in the file's place is not followed.
TEST_F(KnownFolder, WithASessionRootGetsTheSessionUsersFolder) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  platform::SetSessionProvider(std::make_shared<platform::FakeSessionProvider>(
      std::vector<platform::LoginSession>{{7, account->uid, account->name, "user", "active", "seat0"}}));
  const std::string config = account->home + "/.config";
  ASSERT_EQ(std::system(("su -s /bin/sh -c 'mkdir -p " + config + " && echo XDG_DESKTOP_DIR=\\\"\\$HOME/Bureau\\\" > " +
                         config + "/user-dirs.dirs' " + user.Name())
                            .c_str()),
            0);
  // The root's own desktop is not the user's.
  ScopedVariable homeVariable("HOME", root_);
  std::string out;
  ASSERT_TRUE(ToolBox::GetKnownFolderIdValue(ToolBox::FOLDERID_Desktop, out, 7u));
  EXPECT_EQ(out, account->home + "/Bureau");
  EXPECT_EQ(toolbox_test::CommandOutput("su -s /bin/sh -c 'xdg-user-dir DESKTOP' " + user.Name()),
            account->home + "/Bureau");
  EXPECT_TRUE(BacklogHas("using this sessionId [7]"));

  fs::remove(config + "/user-dirs.dirs");
  core_testing::WriteFile(root_ + "/planted", "XDG_DESKTOP_DIR=\"/etc\"\n");
  fs::create_symlink(root_ + "/planted", config + "/user-dirs.dirs");
  out.clear();
  ASSERT_TRUE(ToolBox::GetKnownFolderIdValue(ToolBox::FOLDERID_Desktop, out, 7u));
  EXPECT_EQ(out, account->home + "/Desktop");
  EXPECT_TRUE(BacklogHas("[ToolBox::GetKnownFolderIdValue] The user folders file of [" + user.Name() +
                         "] is not read: a link"));

  // A session nobody is logged on in.
  out = "unchanged";
  EXPECT_FALSE(ToolBox::GetKnownFolderIdValue(ToolBox::FOLDERID_Desktop, out, 8u));
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(BacklogHas("[ToolBox::GetKnownFolderIdValue] Failed to retrieve user's token!"));
}

}  // namespace
