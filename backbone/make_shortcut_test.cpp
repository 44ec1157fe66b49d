// Desktop shortcuts judged by the desktop's own tools: desktop-file-validate
// reads each entry, and `gio launch` starts it, running a recorder whose
// argv (one line per argument) must equal the command given.
#include "backbone/make_shortcut.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backbone/backbone_test_support.h"
#include "launcher/core/config.h"
#include "launcher/foundation/toolbox_file.h"
#include "platform/process_test_support.h"
#include "platform/service_test_support.h"

namespace fs = std::filesystem;

namespace {

// A fixture that gives the test a home under root_ and a small script to launch. MakeShortcut
// finds the desktop through HOME, which belongs to the whole process, so TearDown puts the former
// value back for later tests.
class MakeShortcutTest : public backbone_test::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    // The user's desktop as the user-dirs file of a home of its own names it.
    home_ = root_ + "/home";
    fs::create_directories(home_ + "/.config");
    // The file holds the literal text $HOME, so the reader has to expand it, and the folder name
    // has a blank. Nothing in this fixture makes "My Desk" itself; the first successful
    // MakeShortcut has to.
    core_testing::WriteFile(home_ + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/My Desk\"\n");
    desktop_ = home_ + "/My Desk";
    savedHome_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    // If set, this variable would move the lookup of user-dirs.dirs away from home_/.config.
    unsetenv("XDG_CONFIG_HOME");
    // A recorder whose own path holds a blank.
    fs::create_directories(root_ + "/bin dir");
    recorder_ = root_ + "/bin dir/record";
    // Writing to ".tmp" and renaming it means that a waiting test cannot read a half-written
    // ".out". A launch without arguments still leaves an empty ".out", which is how the empty case
    // is told from a launch that failed.
    core_testing::WriteFile(recorder_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"\n"
                                       "mv \"$0.tmp\" \"$0.out\"\n");
    fs::permissions(recorder_, fs::perms(0755));
  }
  void TearDown() override {
    setenv("HOME", savedHome_.c_str(), 1);
    FrameworkTest::TearDown();
  }

  std::string Entry(const std::string& name) const { return desktop_ + "/" + name + ".desktop"; }
  struct Ran {
    int status = -1;
    std::string output;
  };
  // Error output is merged in so that a failed expectation can show it. The command goes through a
  // shell, so callers quote paths themselves; the desktop's path has a blank.
  static Ran Run(const std::string& command) {
    Ran ran;
    ran.output = platform::testing::CommandOutput(command + " 2>&1", &ran.status);
    return ran;
  }
  // The arguments the recorder received when the entry was launched.
  std::vector<std::string> Launched(const std::string& entry) {
    // Without this removal the wait below would be met at once by the output of an earlier launch.
    fs::remove(recorder_ + ".out");
    const auto launch = Run("gio launch '" + entry + "'");
    EXPECT_EQ(launch.status, 0) << launch.output;
    // The launched recorder runs on its own, so its output is waited for and not expected as soon
    // as gio returns.
    EXPECT_TRUE(platform::testing::Eventually([&] { return fs::exists(recorder_ + ".out"); }));
    return core_testing::ReadLines(recorder_ + ".out");
  }

  std::string home_;
  std::string desktop_;
  std::string savedHome_;
  // Path of the script in use. The script derives its output name from its own path, so a test
  // that changes this member moves the place where Launched looks too.
  std::string recorder_;
};

TEST_F(MakeShortcutTest, EntriesAreValidAndLaunchWithTheirArgumentsIntact) {
  // The rows aim at different layers of quoting: blanks, quotes, shell expansion, "%" codes,
  // backslashes, text beyond ASCII and shell operators. The argument written "end\\" here ends in
  // one backslash, which would swallow the closing quote if it were not escaped. No row holds a
  // line break, since the recorder separates arguments by lines.
  const std::vector<std::vector<std::string>> arguments = {
      {},
      {"a b", "c"},
      {"say \"hi\"", "it's"},
      {"$HOME", "`id`", "$(id)"},
      {"100%", "%f", "%%u"},
      {"back\\slash", "\\\\", "end\\"},
      {"Größe", "日本語", "tab\there"},
      {"semi;colon", "a|b", "<in>", "&", "*?", "#", "~", "(x)", "=eq"},
  };
  int index = 0;
  for (const auto& args : arguments) {
    const std::string name = "Case " + std::to_string(index++);
    SCOPED_TRACE(name);
    std::vector<std::string> cmd = {recorder_};
    cmd.insert(cmd.end(), args.begin(), args.end());
    // The description holds one backslash, so the Comment key needs escaping as well as the Exec
    // line.
    ASSERT_EQ(Utils::MakeShortcut(cmd, name, "A test \\ entry", "/usr/share/icons/x.png", 0), Utils::kShortcutOk);
    const auto valid = Run("desktop-file-validate '" + Entry(name) + "'");
    EXPECT_EQ(valid.status, 0) << valid.output << core_testing::ReadFile(Entry(name));
    // Empty output is demanded besides status 0, so a mere remark by the validator fails the case
    // too.
    EXPECT_EQ(valid.output, "") << core_testing::ReadFile(Entry(name));
    EXPECT_EQ(Launched(Entry(name)), args) << core_testing::ReadFile(Entry(name));
  }
}

// GLib looks for an Exec line's program before it turns "%%" into "%": a
// program whose path holds "%" still starts from its entry, with its
// arguments intact.
TEST_F(MakeShortcutTest, AProgramWhosePathHoldsAPercentSignStarts) {
  // "%f" and "%u" look like field codes, "%%" looks like an escape that would shrink to "%", and
  // "100%" puts the sign right before the slash.
  for (const std::string folder : {"bin %f dir", "bin %% dir", "100%", "%u%%U%"}) {
    SCOPED_TRACE(folder);
    fs::create_directories(root_ + "/" + folder);
    recorder_ = root_ + "/" + folder + "/record";
    // The copy keeps the permissions of the script made in SetUp, so it can be executed from its
    // new place.
    fs::copy_file(root_ + "/bin dir/record", recorder_);
    const std::vector<std::string> args = {"%f", "a b", "$HOME", "%%"};
    std::vector<std::string> cmd = {recorder_};
    cmd.insert(cmd.end(), args.begin(), args.end());
    // The name stays the same in each round, so from the second round on an existing entry is
    // replaced.
    ASSERT_EQ(Utils::MakeShortcut(cmd, "Percent", "", "/i.png", 0), Utils::kShortcutOk);
    const auto valid = Run("desktop-file-validate '" + Entry("Percent") + "'");
    EXPECT_EQ(valid.status, 0) << valid.output << core_testing::ReadFile(Entry("Percent"));
    EXPECT_EQ(Launched(Entry("Percent")), args) << core_testing::ReadFile(Entry("Percent"));
  }
}

TEST_F(MakeShortcutTest, TheEntryItsKeysAndItsMode) {
  // The icon index 3 leaves no trace in the text below; what matters for the Icon key here is that
  // it is not negative.
  ASSERT_EQ(Utils::MakeShortcut({recorder_, "-x"}, "App", "Starts the app", "/opt/app/icon.png", 3),
            Utils::kShortcutOk);
  EXPECT_EQ(core_testing::ReadFile(Entry("App")),
            "[Desktop Entry]\nType=Application\nName=App\nComment=Starts the app\nExec=\"" + recorder_ +
                "\" \"-x\"\nIcon=/opt/app/icon.png\nTerminal=false\n");
  // lstat judges the entry itself, so a link put in its place would not pass by virtue of its
  // target's mode.
  struct stat st {};
  ASSERT_EQ(::lstat(Entry("App").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // No description and a negative icon index: neither key; an existing
  // entry of the name is replaced, and nothing else is left in the folder.
  ASSERT_EQ(Utils::MakeShortcut({recorder_}, "App", "", "/opt/app/icon.png", -1), Utils::kShortcutOk);
  const std::string text = core_testing::ReadFile(Entry("App"));
  EXPECT_EQ(text.find("Icon="), std::string::npos);
  EXPECT_EQ(text.find("Comment="), std::string::npos);
  std::vector<std::string> names;
  ASSERT_TRUE(ToolBox::File::List(desktop_, names));
  EXPECT_EQ(names, std::vector<std::string>{"App.desktop"});
}

TEST_F(MakeShortcutTest, NamesAreCleanedAndLineBreaksRefused) {
  // The colon and the question mark each become a blank, so "Re:port?" turns into "Re port " with
  // the trailing blank kept.
  ASSERT_EQ(Utils::MakeShortcut({recorder_}, "Re:port?", "", "/i.png", 0), Utils::kShortcutOk);
  EXPECT_TRUE(fs::exists(Entry("Re port ")));
  EXPECT_TRUE(Logged("Use this cleaned version instead: [Re port ]"));
  // Separators are replaced as well; otherwise the name would point into a folder "a".
  ASSERT_EQ(Utils::MakeShortcut({recorder_}, "a/b\\c", "", "/i.png", 0), Utils::kShortcutOk);
  EXPECT_TRUE(fs::exists(Entry("a b c")));
  // The calls so far made the folder. With it gone, a refused call that got as far as making it
  // again is caught by the check after the loop.
  fs::remove_all(desktop_);
  // A line break in a value would start a new line of the entry, here a second Exec key. The last
  // three rows lack the name, the icon path and the command.
  const struct {
    std::vector<std::string> cmd;
    std::string name;
    std::string description;
    std::string icon;
  } refused[] = {
      {{recorder_}, "Two\nExec=/bin/false", "", "/i.png"},
      {{recorder_}, "App", "line\nExec=/bin/false", "/i.png"},
      {{recorder_, "x\ny"}, "App", "", "/i.png"},
      {{recorder_, "x\ry"}, "App", "", "/i.png"},
      {{recorder_}, "App", "", "/i.png\nExec=/bin/false"},
      {{recorder_}, "", "", "/i.png"},
      {{recorder_}, "App", "", ""},
      {{}, "App", "", "/i.png"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Utils::MakeShortcut(c.cmd, c.name, c.description, c.icon, 0), Utils::kShortcutFailed) << c.name;
  }
  EXPECT_FALSE(fs::exists(desktop_));
  EXPECT_TRUE(Logged("[FunctionalCore::MakeShortcut] Invalid argument! Shortcut's name and icon's path are required."));
  EXPECT_TRUE(Logged("[FunctionalCore::MakeShortcut] The given command line is empty."));
}

TEST_F(MakeShortcutTest, ALinkedDesktopIsRefusedAndTestModeWritesIntoItsFolder) {
  // The desktop folder is never reached through a link.
  core_testing::WriteFile(home_ + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/linked\"\n");
  fs::create_directories(root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", home_ + "/linked");
  EXPECT_EQ(Utils::MakeShortcut({recorder_}, "L", "", "/i.png", 0), Utils::kShortcutFailed);
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
  // In run mode 1 the entry goes straight into root_, so the linked desktop that refused the call
  // above plays no part.
  ASSERT_TRUE(Config::SetRunMode(1));
  ASSERT_EQ(Utils::MakeShortcut({recorder_}, "T", "", "/i.png", 0), Utils::kShortcutOk);
  EXPECT_TRUE(fs::exists(root_ + "/T.desktop"));
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
}

}  // namespace
