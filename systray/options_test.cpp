#include "systray/options.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/environment.h"
#include "platform/pipe.h"
#include "platform/temp_dir.h"
#include "platform/user_test_support.h"

namespace systray {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::MakePrivateTemporaryFolder("options-", root_));
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string root_;
};

TEST_F(OptionsTest, FoldersComeFromTheDataFolderOrAreEmpty) {
  const OptionsFolders folders = OptionsFoldersOf("/base/Quorvane/Orvalon");
  EXPECT_EQ(folders.logs, "/base/Quorvane/Orvalon/logs");
  EXPECT_EQ(folders.defaultDataStore, "/base/Quorvane/Orvalon/defaultDataStore");
  EXPECT_EQ(folders.folderTable, "/base/Quorvane/Orvalon/InternalData/faf_manager.save");
  const OptionsFolders none = OptionsFoldersOf("");
  EXPECT_EQ(none.logs, "");
  EXPECT_EQ(none.defaultDataStore, "");
  EXPECT_EQ(none.folderTable, "");
  EXPECT_EQ(ReadCacheDirectory(none), "");
}

TEST_F(OptionsTest, CacheDirectoryIsUserDataOfTheFolderTableElseTheDefault) {
  const OptionsFolders folders = OptionsFoldersOf(root_);
  fs::create_directories(root_ + "/InternalData");
  struct Case {
    const char* name;
    std::optional<std::string> table;  // none: no file
    std::string expected;              // empty: the default store
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ""},
      {"not JSON", "USER_DATA = /x", ""},
      {"no USER_DATA", R"({"MEDIA": {"baseString": "/m"}})", ""},
      {"USER_DATA not an Object", R"({"USER_DATA": "/x"})", ""},
      {"USER_DATA an Array", R"({"USER_DATA": ["/x"]})", ""},
      {"no baseString", R"({"USER_DATA": {"path": "/x"}})", ""},
      {"baseString not a String", R"({"USER_DATA": {"baseString": 12}})", ""},
      {"an Array at the root", R"([{"USER_DATA": {"baseString": "/x"}}])", ""},
      {"set", R"({"USER_DATA": {"baseString": "/srv/cache dir", "createIfMissing": true}})", "/srv/cache dir"},
  };
  for (const Case& c : cases) {
    fs::remove(folders.folderTable);
    if (c.table) WriteFile(folders.folderTable, *c.table);
    EXPECT_EQ(ReadCacheDirectory(folders), c.expected.empty() ? folders.defaultDataStore : c.expected) << c.name;
  }
  // A table another account could have written is not believed.
  WriteFile(folders.folderTable, R"({"USER_DATA": {"baseString": "/planted"}})");
  ::chmod(folders.folderTable.c_str(), 0666);
  EXPECT_EQ(ReadCacheDirectory(folders), folders.defaultDataStore);
}

TEST_F(OptionsTest, SaveChecksLengthExistenceAndTheDefaultStore) {
  // Exactly 259 characters pass, 260 do not; characters, not bytes, count.
  const std::string base = root_ + "/";
  const std::string name259 = "\xC3\xA9" + std::string(259 - base.size() - 1, 'a');
  const std::string path259 = base + name259;
  ASSERT_TRUE(fs::create_directory(path259));
  const std::string path260 = path259 + "b";
  ASSERT_TRUE(fs::create_directory(path260));
  const std::string defaultStore = root_ + "/Quorvane/Orvalon/defaultDataStore";
  std::string sent;
  EXPECT_EQ(CheckCacheFolder(path259, defaultStore, sent), "");
  EXPECT_EQ(sent, path259);
  sent.clear();
  EXPECT_EQ(CheckCacheFolder(path260, defaultStore, sent),
            "Selected path is too long.\nPlease choose a path shorter than 260 characters.");
  EXPECT_EQ(sent, "");
  EXPECT_EQ(CheckCacheFolder(root_ + "/missing", defaultStore, sent), "Selected path does not exist.");
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
  // The missing default store is made with its parents, then tested.
  EXPECT_EQ(CheckCacheFolder(defaultStore, defaultStore, sent), "");
  EXPECT_TRUE(fs::is_directory(defaultStore));
  EXPECT_EQ(sent, defaultStore);
  // Only the exact text is the default store.
  EXPECT_EQ(CheckCacheFolder(defaultStore + "2", defaultStore, sent), "Selected path does not exist.");
  // A default store that cannot be made.
  WriteFile(root_ + "/file", "x");
  const std::string blocked = root_ + "/file/defaultDataStore";
  EXPECT_EQ(CheckCacheFolder(blocked, blocked, sent), "Cannot create default cache directory: " + blocked);
  // A file is no folder to write in.
  EXPECT_EQ(CheckCacheFolder(root_ + "/file", defaultStore, sent), "Selected path is not writable.");
  // The probe leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(path259));
}

TEST_F(OptionsTest, ARelativePathIsSentAbsoluteAndNormalised) {
  ASSERT_TRUE(fs::create_directories(root_ + "/work/cache dir"));
  const fs::path before = fs::current_path();
  fs::current_path(root_ + "/work");
  std::string sent;
  const std::string error = CheckCacheFolder("./other/../cache dir/", "", sent);
  fs::current_path(before);
  EXPECT_EQ(error, "Selected path does not exist.");  // "other" is missing: the path is tested as given
  fs::create_directory(root_ + "/work/other");
  fs::current_path(root_ + "/work");
  const std::string passed = CheckCacheFolder("./other/../cache dir/", "", sent);
  fs::current_path(before);
  EXPECT_EQ(passed, "");
  EXPECT_EQ(sent, root_ + "/work/cache dir");
}

TEST_F(OptionsTest, AFolderTheUserCannotWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  platform::testing::ScopedTestUser user("opt");
  if (!user.Available()) GTEST_SKIP() << "useradd failed";
  const passwd* account = ::getpwnam(user.Name().c_str());
  ASSERT_NE(account, nullptr);
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  const std::string rootOwned = root_ + "/root-owned";
  const std::string theirs = root_ + "/theirs";
  fs::create_directory(rootOwned);
  fs::create_directory(theirs);
  ::chmod(rootOwned.c_str(), 0755);
  ASSERT_EQ(::chown(theirs.c_str(), uid, gid), 0);
  // Each check runs in a child that has become the user.
  const auto checkAsUser = [&](const std::string& folder) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(2);
      }
      std::string sent;
      const std::string error = CheckCacheFolder(folder, "", sent);
      const ssize_t written = ::write(pipeFds[1], error.data(), error.size());
      ::_exit(written == static_cast<ssize_t>(error.size()) ? 0 : 3);
    }
    ::close(pipeFds[1]);
    std::string error;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) error.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return error;
  };
  EXPECT_EQ(checkAsUser(rootOwned), "Selected path is not writable.");
  EXPECT_EQ(checkAsUser(theirs), "");
  EXPECT_TRUE(fs::is_empty(theirs));
}

TEST_F(OptionsTest, SetPathMessageIsTheCompactJsonWithBackslashesDoubled) {
  EXPECT_EQ(SetPathMessage("/srv/a\\b \"c\""),
            R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": "/srv/a\\b \"c\""}})");
}

// The daemon's answer decides what Save tells: done, refused, failed, or
// nothing understood (an answer that is not one, none before the daemon
// closes, none within the deadline).
TEST_F(OptionsTest, SendToDaemonWritesOneMessageAndTellsTheDaemonsAnswer) {
  std::string saved;
  platform::GetEnvironmentVariable("ZYLLD_RUNTIME_DIR", saved);
  platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", root_);
  EXPECT_EQ(SendToDaemon("{}"), "Cannot contact the Vantorix Launcher.\nPlease make sure that the service is started.");
  platform::Error error;
  platform::PipePeerPolicy policy;
  policy.anyLocalUser = true;
  {
    const auto listener = platform::PipeListener::Listen(platform::PipePath("zyl_launcher_pipe"), policy, error);
    ASSERT_TRUE(listener) << error.code;
    const std::string message = SetPathMessage(root_);
    const std::string kCannotSaveText = "Cannot save data.\nPlease make sure that the service is started.";
    const struct {
      std::optional<std::string> answer;  // none: the daemon closes without one
      bool hold;                          // keeps the connection open, answering nothing
      std::string said;
    } cases[] = {
        {R"({"rc": 0})", false, ""},
        {R"({"rc": 1})", false,
         "The Vantorix Launcher refused to change the cache directory.\nOnly an administrator can change this "
         "setting."},
        {R"({"rc": 2})", false,
         "The Vantorix Launcher cannot use the selected path.\nPlease choose another directory."},
        {R"({"rc": 3})", false,
         "The Vantorix Launcher could not store this setting.\nThe cache directory is unchanged; please make sure "
         "that the Launcher's data folder is not full or read-only."},
        {R"({"rc": 7})", false, kCannotSaveText},
        {"not json", false, kCannotSaveText},
        {std::nullopt, false, kCannotSaveText},
        {std::nullopt, true, kCannotSaveText},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.answer.value_or(c.hold ? "(held)" : "(none)"));
      std::string received;
      platform::StopEvent answered;
      std::thread server([&] {
        platform::PipeConnection connection;
        std::uint32_t refused = 0;
        ASSERT_FALSE(listener->Accept(connection, nullptr, 30000, refused));
        EXPECT_FALSE(connection.Read(received));
        if (c.hold) {
          answered.Wait(30000);
          return;
        }
        if (!c.answer) return;  // closed without an answer
        EXPECT_FALSE(connection.Write(*c.answer));
        std::string more;
        EXPECT_TRUE(connection.Read(more));  // the sender closed: one message only
      });
      EXPECT_EQ(SendToDaemon(message, c.hold ? 200 : 30000), c.said);
      answered.Signal();
      server.join();
      EXPECT_EQ(received, message);
    }
  }
  platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", saved);  // empty: removed again
}

TEST_F(OptionsTest, LogsFolderGoesToTheDesktopsOpenerWhenItExists) {
  const std::string bin = root_ + "/bin";
  const std::string opened = root_ + "/opened.txt";
  fs::create_directory(bin);
  WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened + "'\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  std::string path;
  platform::GetEnvironmentVariable("PATH", path);
  platform::SetEnvironmentVariable("PATH", bin + ":" + path);
  const std::string logs = root_ + "/Quorvane/Orvalon/logs";
  EXPECT_EQ(OpenFolder(logs), "The directory doesn't exist.\nPlease make sure that the service is running.");
  EXPECT_EQ(OpenFolder(""), "The directory doesn't exist.\nPlease make sure that the service is running.");
  fs::create_directories(logs);
  EXPECT_EQ(OpenFolder(logs), "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadFile(opened).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  platform::SetEnvironmentVariable("PATH", path);
  EXPECT_EQ(ReadFile(opened), logs + "\n");  // once, and only for the folder that exists
}

TEST_F(OptionsTest, ArchiveNameCarriesTheLocalTimeAndItsOffset) {
  std::string saved;
  platform::GetEnvironmentVariable("TZ", saved);
  struct Case {
    const char* zone;
    std::time_t time;
    const char* name;
  };
  for (const Case& c : {Case{"UTC0", 0, "logs-19700101T000000+0000.tar.gz"},
                        Case{"EST5", 1700000000, "logs-20231114T171320-0500.tar.gz"},
                        Case{"IST-5:30", 1700000000, "logs-20231115T034320+0530.tar.gz"}}) {
    platform::SetEnvironmentVariable("TZ", c.zone);
    {
      const auto lock = platform::LockEnvironment();
      ::tzset();
    }
    EXPECT_EQ(ArchiveFileName(c.time), c.name) << c.zone;
  }
  platform::SetEnvironmentVariable("TZ", saved);
  ::tzset();
}

TEST_F(OptionsTest, ArchiveStartsOnTheDesktopElseInTheTemporaryFolder) {
  std::string config;
  std::string temp;
  platform::GetEnvironmentVariable("XDG_CONFIG_HOME", config);
  platform::GetEnvironmentVariable("TMPDIR", temp);
  platform::SetEnvironmentVariable("XDG_CONFIG_HOME", root_);
  platform::SetEnvironmentVariable("TMPDIR", root_ + "/tmp");
  WriteFile(root_ + "/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + root_ + "/Desk\"\n");
  EXPECT_EQ(ArchiveInitialFolder(), root_ + "/tmp");  // no such desktop folder
  fs::create_directory(root_ + "/Desk");
  EXPECT_EQ(ArchiveInitialFolder(), root_ + "/Desk");
  platform::SetEnvironmentVariable("TMPDIR", "");
  fs::remove(root_ + "/Desk");
  EXPECT_EQ(ArchiveInitialFolder(), "/tmp");
  platform::SetEnvironmentVariable("XDG_CONFIG_HOME", config);
  platform::SetEnvironmentVariable("TMPDIR", temp);
}

}  // namespace
}  // namespace systray

#include <ostream>

#include "launcher/process/shared_data_test_support.h"
#include "systray/logs_archive_test_support.h"
#include "systray/toolkit/dialogs.h"
#include "systray/toolkit/gui_test_support.h"
#include "systray/tray_gtk.h"
#include "systray/toolkit/message_loop.h"

namespace systray {
namespace {

// The program's list of GTK's own caches that outlive the process (not
// leaks of the tray) applies here too.
[[maybe_unused]] const auto kProgramParts = &GtkTrayParts;

// The window on the test's display (tools/gui-run.sh; skipped without one).
class OptionsGui : public toolkit_test::GtkTest {
 protected:
  void SetUp() override {
    toolkit_test::GtkTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(platform::MakePrivateTemporaryFolder("options-gui-", root_));
    data_ = root_ + "/Quorvane/Orvalon";
    fs::create_directories(data_ + "/logs");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
    toolkit_test::GtkTest::TearDown();
  }
  // Closes the window as its Close buttons do and ends its loop.
  static void CloseAndRun(Options& options) {
    options.Window()->Close(0);
    EXPECT_EQ(options.Run(), 0);
  }
  std::string root_;
  std::string data_;
};

TEST_F(OptionsGui, TheWindowShowsTheDaemonsFoldersAtItsSize) {
  Options options(data_);
  toolkit::UiWindow& window = *options.Window();
  ASSERT_TRUE(toolkit_test::ShowAndWait(window));
  EXPECT_EQ(window.ClassName(), "VqLauncherOptions");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window.NativeWindow())), "Vantorix Launcher Options");
  EXPECT_NE(gtk_window_get_icon(GTK_WINDOW(window.NativeWindow())), nullptr);
  EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(window.NativeWindow())));
  // 640 x 320, or taller when the content needs it; never grown by stale sizes.
  EXPECT_EQ(window.WindowWidth(), 640);
  EXPECT_EQ(window.WindowHeight(), std::max(320, window.Root()->MinHeight()));
  EXPECT_LT(window.WindowHeight(), 480);
  EXPECT_EQ(options.LogsEditor()->GetText(), data_ + "/logs");
  EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(options.LogsEditor()->Control())));
  EXPECT_EQ(options.CacheEditor()->GetText(), data_ + "/defaultDataStore");  // no folder table
  EXPECT_EQ(options.Tabs()->PageCount(), 2u);
  EXPECT_EQ(options.Tabs()->CurrentIndex(), 0u);
  CloseAndRun(options);
}

// The "Diagnostics" page, selected as a replay selects it: its report and
// buttons are drawn where the layout put them (they were made hidden).
TEST_F(OptionsGui, TheDiagnosticsPageIsLaidOutWhenSelected) {
  Options options(data_);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*options.Window()));
  options.Tabs()->SelectTab(1);
  EXPECT_TRUE(toolkit_test::PumpUntil(
      [&] {
        return toolkit_test::LaidOut(*options.Report()) && toolkit_test::LaidOut(*options.RunDiagnosticsButton());
      },
      std::chrono::seconds(5)));
  CloseAndRun(options);
}

// The controls a page's container holds, where GTK drew them.
std::vector<GtkAllocation> DrawnControls(GtkWidget* container) {
  std::vector<GtkAllocation> drawn;
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* child = children; child; child = child->next) {
    GtkWidget* control = GTK_WIDGET(child->data);
    if (!gtk_widget_get_mapped(control)) continue;
    GtkAllocation at;
    gtk_widget_get_allocation(control, &at);
    drawn.push_back(at);
  }
  g_list_free(children);
  return drawn;
}

bool Overlap(const GtkAllocation& a, const GtkAllocation& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// On both tabs, at the first size and after a resize, GTK draws no control
// into another's place (a button drawn taller than its row reached into the
// next one).
TEST_F(OptionsGui, NoControlIsDrawnOverAnotherOnEitherTab) {
  Options options(data_);
  toolkit::UiWindow& window = *options.Window();
  ASSERT_TRUE(toolkit_test::ShowAndWait(window));
  const auto check = [&](const std::string& when) {
    for (unsigned page = 0; page < 2; ++page) {
      SCOPED_TRACE(when + ", page " + std::to_string(page));
      options.Tabs()->SelectTab(page);
      GtkWidget* container = options.Tabs()->PageContainer(page);
      // Laid out once the page's controls have their places.
      std::vector<GtkAllocation> drawn;
      toolkit_test::PumpUntil(
          [&] {
            drawn = DrawnControls(container);
            return drawn.size() >= 3 && std::all_of(drawn.begin(), drawn.end(), [](const GtkAllocation& at) {
                     return at.width > 1;
                   });
          },
          std::chrono::seconds(10));
      ASSERT_GE(drawn.size(), 3u);
      for (std::size_t i = 0; i < drawn.size(); ++i) {
        for (std::size_t j = i + 1; j < drawn.size(); ++j) {
          EXPECT_FALSE(Overlap(drawn[i], drawn[j]))
              << drawn[i].x << "," << drawn[i].y << " " << drawn[i].width << "x" << drawn[i].height << " and "
              << drawn[j].x << "," << drawn[j].y << " " << drawn[j].width << "x" << drawn[j].height;
        }
      }
    }
  };
  check("first size");
  toolkit_test::RunTool({"xdotool", "windowsize", toolkit_test::Xid(window), "1000", "560"});
  ASSERT_TRUE(toolkit_test::PumpUntil([&] { return window.ClientWidth() == 1000 && window.ClientHeight() == 560; }));
  // The notebook follows: it fills the window but for the root's margins.
  GtkWidget* notebook = options.Tabs()->Control();
  EXPECT_TRUE(toolkit_test::PumpUntil(
      [&] {
        return options.Tabs()->Width() > 960 && options.Tabs()->Height() > 520 &&
               gtk_widget_get_allocated_width(notebook) == options.Tabs()->Width() &&
               gtk_widget_get_allocated_height(notebook) == options.Tabs()->Height();
      },
      std::chrono::seconds(10)))
      << options.Tabs()->Width() << "x" << options.Tabs()->Height() << ", drawn "
      << gtk_widget_get_allocated_width(notebook) << "x" << gtk_widget_get_allocated_height(notebook);
  check("resized");
  CloseAndRun(options);
}

TEST_F(OptionsGui, ACacheFolderOfTheTableIsShownAndNoDataFolderGivesEmptyFields) {
  fs::create_directories(data_ + "/InternalData");
  WriteFile(data_ + "/InternalData/faf_manager.save", R"({"USER_DATA": {"baseString": "/srv/cache"}})");
  {
    Options options(data_);
    EXPECT_EQ(options.CacheEditor()->GetText(), "/srv/cache");
    CloseAndRun(options);
  }
  Options options("");
  EXPECT_EQ(options.LogsEditor()->GetText(), "");
  EXPECT_EQ(options.CacheEditor()->GetText(), "");
  CloseAndRun(options);
}

TEST_F(OptionsGui, SaveShowsTheCheckThatFailedAndKeepsTheWindowOpen) {
  Options options(data_);
  std::vector<std::string> errors;
  options.SetErrorSink([&](const std::string& text) { errors.push_back(text); });
  std::string runtime;
  platform::GetEnvironmentVariable("ZYLLD_RUNTIME_DIR", runtime);
  platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", root_);  // no daemon there
  options.CacheEditor()->SetText(root_ + "/missing");
  EXPECT_FALSE(options.Save());
  options.CacheEditor()->SetText(root_);
  EXPECT_FALSE(options.Save());
  platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", runtime);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Selected path does not exist.",
                        "Cannot contact the Vantorix Launcher.\nPlease make sure that the service is started."}));
  EXPECT_NE(options.Window()->NativeWindow(), nullptr);
  EXPECT_EQ(options.CacheEditor()->GetText(), root_);
  CloseAndRun(options);
}

// A Save the daemon refuses is told in the window's error box, leaves the
// window open and makes its result 1 (what "--options" ends with), until a
// later Save is done.
TEST_F(OptionsGui, ARefusedSaveIsToldAndMakesTheResultOne) {
  Options options(data_);
  std::vector<std::string> errors;
  options.SetErrorSink([&](const std::string& text) { errors.push_back(text); });
  std::string runtime;
  platform::GetEnvironmentVariable("ZYLLD_RUNTIME_DIR", runtime);
  platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", root_);
  platform::Error error;
  platform::PipePeerPolicy policy;
  policy.anyLocalUser = true;
  const auto listener = platform::PipeListener::Listen(platform::PipePath("zyl_launcher_pipe"), policy, error);
  ASSERT_TRUE(listener) << error.code;
  const auto answerWith = [&](const std::string& answer) {
    return std::thread([&listener, answer] {
      platform::PipeConnection connection;
      std::uint32_t refused = 0;
      std::string message;
      if (listener->Accept(connection, nullptr, 30000, refused) || connection.Read(message)) return;
      connection.Write(answer);
    });
  };
  options.CacheEditor()->SetText(root_);
  std::thread daemon = answerWith(R"({"rc": 1})");
  EXPECT_FALSE(options.Save());
  daemon.join();
  EXPECT_EQ(errors, std::vector<std::string>{"The Vantorix Launcher refused to change the cache directory.\nOnly an "
                                             "administrator can change this setting."});
  EXPECT_NE(options.Window()->NativeWindow(), nullptr);
  EXPECT_EQ(options.Window()->Result(), 1);
  daemon = answerWith(R"({"rc": 0})");
  EXPECT_TRUE(options.Save());
  daemon.join();
  EXPECT_EQ(options.Window()->Result(), 0);
  platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", runtime);
  CloseAndRun(options);
}

TEST_F(OptionsGui, TheLogsArchiveIsWrittenAtTheChosenPath) {
  WriteFile(data_ + "/logs/launcher.log", "a line\n");
  fs::create_directories(data_ + "/InternalData/ZYLSysTrace");
  WriteFile(data_ + "/InternalData/ZYLSysTrace/hub.trc", std::string(3000, 't'));
  Options options(data_);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*options.Window()));
  const std::string archive = root_ + "/" + ArchiveFileName(std::time(nullptr));
  options.WriteLogsArchive(archive);
  EXPECT_TRUE(gtk_widget_get_sensitive(options.Window()->NativeWindow()));
  const toolkit_test::ToolResult listed = toolkit_test::RunTool({"bsdtar", "-tf", archive});
  EXPECT_EQ(listed.exitCode, 0u) << listed.output;
  EXPECT_EQ(listed.output, "logs/launcher.log\nZYLSysTrace/hub.trc\n");
  CloseAndRun(options);
}

// The window closes while the archive is written (its close button, or the
// end of the session and SIGTERM, which close it): the archive stops at once
// and no partial file is left. Its one log would take long to pack: 4 GiB,
// sparse, so it costs no disk.
TEST_F(OptionsGui, ClosingTheWindowStopsTheArchiveAndLeavesNoFile) {
  WriteFile(data_ + "/logs/launcher.log", "");
  fs::resize_file(data_ + "/logs/launcher.log", 4ULL << 30);
  Options options(data_);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*options.Window()));
  struct Closer {
    std::string archive;
    std::shared_ptr<toolkit::UiWindow> window;
  } closer{root_ + "/cancelled.tar.gz", options.Window()};
  // Closes the window once the archive's file is there, as the user would.
  g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Closer*>(data);
        if (!fs::exists(c->archive)) return G_SOURCE_CONTINUE;
        c->window->Close(0);
        return G_SOURCE_REMOVE;
      },
      &closer);
  options.WriteLogsArchive(closer.archive);
  EXPECT_EQ(options.Window()->NativeWindow(), nullptr);
  EXPECT_FALSE(fs::exists(closer.archive));
  EXPECT_EQ(options.Run(), 0);
}

// Takes down every message box the toolkit shows while it lives, as a user
// reading it would (its OK button), and keeps its caption and text.
class MessageBoxReader {
 public:
  struct Box {
    std::string caption;
    std::string text;
    bool operator==(const Box& other) const { return caption == other.caption && text == other.text; }
  };
  MessageBoxReader() { source_ = g_timeout_add(20, &MessageBoxReader::Look, this); }
  ~MessageBoxReader() { g_source_remove(source_); }
  MessageBoxReader(const MessageBoxReader&) = delete;
  MessageBoxReader& operator=(const MessageBoxReader&) = delete;
  std::vector<Box> shown;

 private:
  static gboolean Look(gpointer self) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
      GtkWidget* window = GTK_WIDGET(at->data);
      if (!GTK_IS_MESSAGE_DIALOG(window) || !gtk_widget_get_mapped(window)) continue;
      gchar* text = nullptr;
      g_object_get(window, "text", &text, nullptr);
      const char* caption = gtk_window_get_title(GTK_WINDOW(window));
      static_cast<MessageBoxReader*>(self)->shown.push_back({caption ? caption : "", text ? text : ""});
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }
  guint source_ = 0;
};

std::ostream& operator<<(std::ostream& out, const MessageBoxReader::Box& box) {
  return out << "[" << box.caption << "] " << box.text;
}

// The daemon's data folder is full, then its folder table read-only (the
// real daemon, its data on a small file system of its own): Save says in
// the window's error box that the daemon could not store the setting, not
// that the folder chosen is unusable; the window stays open and the daemon's
// folder table keeps its folder.
TEST_F(OptionsGui, ASaveTheDaemonCannotStoreIsToldInAnErrorBox) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system in a mount namespace";
  shared_data_test::DaemonOnSmallDisk daemon(ORVALON_BINARY, "1m");
  ASSERT_TRUE(daemon.Started()) << daemon.Errors();
  std::string runtime;
  platform::GetEnvironmentVariable("ZYLLD_RUNTIME_DIR", runtime);
  platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", daemon.Runtime());
  Options options(data_);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*options.Window()));
  const std::string wanted = root_ + "/wanted";
  fs::create_directories(wanted);
  options.CacheEditor()->SetText(wanted);
  MessageBoxReader boxes;
  daemon.Fill();
  EXPECT_FALSE(options.Save());
  ASSERT_TRUE(daemon.FreeAndMakeTheTableReadOnly());
  EXPECT_FALSE(options.Save());
  platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", runtime);
  const MessageBoxReader::Box notStored{
      "Error",
      "The Vantorix Launcher could not store this setting.\nThe cache directory is unchanged; please make sure that "
      "the Launcher's data folder is not full or read-only."};
  EXPECT_EQ(boxes.shown, (std::vector<MessageBoxReader::Box>{notStored, notStored}));
  EXPECT_NE(options.Window()->NativeWindow(), nullptr);
  EXPECT_EQ(options.Window()->Result(), 0);
  EXPECT_EQ(ReadFile(daemon.SaveFile()).find(wanted), std::string::npos);
  CloseAndRun(options);
}

// The archive's target is on a file system of 1 MiB and the logs take 3 MiB
// that do not compress: the broken archive is removed and an error box says
// why.
TEST_F(OptionsGui, AnArchiveThatCannotBeWrittenIsRemovedAndToldInAnErrorBox) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  WriteFile(data_ + "/logs/big.log", archive_testing::Incompressible(3 << 20));
  const std::string small = root_ + "/small";
  fs::create_directories(small);
  const archive_testing::ScopedTmpfs mount(small, "1m");
  ASSERT_TRUE(mount.Mounted()) << errno;
  Options options(data_);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*options.Window()));
  const std::string archive = small + "/logs.tar.gz";
  MessageBoxReader boxes;
  options.WriteLogsArchive(archive);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(fs::is_empty(small));
  EXPECT_EQ(boxes.shown, (std::vector<MessageBoxReader::Box>{
                             {"Error", "The logs archive could not be written and was removed.\nCannot write " +
                                           archive + ": No space left on device"}}));
  EXPECT_TRUE(gtk_widget_get_sensitive(options.Window()->NativeWindow()));
  CloseAndRun(options);
}

// Closes `window` once a dialog of the type `dialog` is on the screen, as the
// tray's WM_CLOSE or the end of the session would while it is open.
void CloseOnceShown(toolkit::UiWindow& window, GType dialog) {
  struct Closer {
    toolkit::UiWindow* window;
    GType dialog;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        const auto* closer = static_cast<Closer*>(data);
        GList* windows = gtk_window_list_toplevels();
        bool shown = false;
        for (GList* at = windows; at != nullptr; at = at->next) {
          shown = shown || (G_TYPE_CHECK_INSTANCE_TYPE(at->data, closer->dialog) &&
                            gtk_widget_get_mapped(GTK_WIDGET(at->data)));
        }
        g_list_free(windows);
        if (!shown) return G_SOURCE_CONTINUE;
        closer->window->Close(0);
        return G_SOURCE_REMOVE;
      },
      new Closer{&window, dialog}, [](gpointer data) { delete static_cast<Closer*>(data); });
}

// The window is closed while its error box is open (the tray's WM_CLOSE, the
// end of the session): the box goes with it and its caller goes on.
TEST_F(OptionsGui, ClosingTheWindowUnderAnErrorBoxEndsTheBox) {
  Options options(data_);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*options.Window()));
  CloseOnceShown(*options.Window(), GTK_TYPE_MESSAGE_DIALOG);
  options.ShowError("a box the window's end takes down");
  EXPECT_EQ(options.Window()->NativeWindow(), nullptr);
  EXPECT_EQ(options.Run(), 0);
}

// The same under the save dialog of the logs archive: it is taken down as
// cancelled, nothing is written.
TEST_F(OptionsGui, ClosingTheWindowUnderTheSaveDialogEndsTheDialog) {
  Options options(data_);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*options.Window()));
  CloseOnceShown(*options.Window(), GTK_TYPE_FILE_CHOOSER_DIALOG);
  std::string path = "unchanged";
  EXPECT_FALSE(toolkit::FileDialogs(options.Window()).ShowSaveFileDialog(path, root_, "logs.tar.gz"));
  EXPECT_EQ(path, "unchanged");
  EXPECT_EQ(options.Window()->NativeWindow(), nullptr);
  EXPECT_EQ(options.Run(), 0);
}

TEST_F(OptionsGui, RunDiagnosticsDisablesTheButtonUntilTheRunEnds) {
  Options options(data_);
  ASSERT_TRUE(toolkit_test::ShowAndWait(*options.Window()));
  options.Report()->SetText("an earlier report");
  for (int run = 0; run < 2; ++run) {
    options.RunDiagnostics();
    EXPECT_FALSE(options.RunDiagnosticsButton()->Enabled());
    ASSERT_TRUE(toolkit_test::PumpUntil([&] { return options.RunDiagnosticsButton()->Enabled(); }));
  }
  // Each run starts with an empty report: only the last run's lines remain.
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(options.Report()->TextView()));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  EXPECT_EQ(std::string(text).find("an earlier report"), std::string::npos);
  EXPECT_EQ(std::string(text).rfind("[", 0), 0u) << text;
  g_free(text);
  CloseAndRun(options);
}

}  // namespace
}  // namespace systray
