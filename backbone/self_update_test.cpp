// The helper's "update" as the daemon runs it, in the helper's test mode: a
// stand-in installer "setupTVX" first in PATH records its arguments and
// environment and exits as the test says; a Python receiver of the tray's
// window class records what the update posts (through "Tessmire postStatus"
// run as the session's user, which finds the test's runtime folder in the
// root-owned Tessmire.env beside the program).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backbone/tessmire_test_support.h"
#include "launcher/core/core_test_support.h"
#include "launcher/process/package_version_test_support.h"
#include "platform/process_test_support.h"
#include "platform/service_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

namespace fs = std::filesystem;
using core_testing::ReadFile;
using core_testing::ReadLines;
using core_testing::WriteFile;

const std::string kPeers = std::string(TEST_SOURCE_DIR) + "/backbone/daemon_operations_peers.py";
constexpr const char* kMarker = "Orvalon_UPDATE_MUTEX";

int ExitOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const tessmire_test::Layout layout = tessmire_test::MakeLayout("selfupdate");
    ASSERT_FALSE(layout.root.empty());
    root_ = layout.root;
    bin_ = layout.bin;
    rt_ = layout.rt;
    fs::create_directories(root_ + "/tools");
    fs::create_directories(root_ + "/record");
    fs::create_directories(root_ + "/packages");
    fs::create_directories(root_ + "/logs");
    fs::permissions(root_ + "/record", fs::perms(0777));
    // A real package: the update program reads its version.
    package_ = root_ + "/packages/orvalon_9.9.9_amd64.deb";
    const std::string built = package_version_test::MinimalPackage(root_ + "/package-build", "orvalon", "9.9.9");
    ASSERT_FALSE(built.empty()) << "dpkg-deb could not build the package";
    fs::rename(built, package_);
    log_ = root_ + "/logs/update.txt";
    // The stand-in installer: its argv (argv[0] as given), its
    // DEBIAN_FRONTEND, a line on each output stream, the reboot flag when
    // asked, and the exit code of the file "exit".
    const std::string record = root_ + "/record";
    WriteFile(root_ + "/tools/setupTVX",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$0\" \"$@\" > " + record + "/argv\n"
              "printf '%s\\n' \"$DEBIAN_FRONTEND\" > " + record + "/frontend\n"
              "echo 'installer output'\n"
              "echo 'installer error' >&2\n"
              "if [ -f " + record + "/reboot ]; then : > \"$ZYLLD_DPKG_ROOT/run/reboot-required\"; fi\n"
              "exit $(cat " + record + "/exit 2>/dev/null || echo 0)\n");
    fs::permissions(root_ + "/tools/setupTVX", fs::perms(0755));
    // The helpers that post run with a clean environment of the session's
    // user: their runtime folder comes from Tessmire.env.
    WriteFile(bin_ + "/Tessmire.env", "ZYLLD_RUNTIME_DIR=" + rt_ + "\n");
    fs::permissions(bin_ + "/Tessmire.env", fs::perms(0644));
    const passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    session_ = std::string("{\"user_name\": \"") + self->pw_name + "\", \"session_id\": \"1\"}";
  }
  void TearDown() override {
    tray_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The tray's receiver; it records a line per message in tray.txt.
  void StartTray() {
    const std::string socket = rt_ + "/VqLauncherTray.window";
    tray_ = std::make_unique<platform::testing::StartedProgram>(
        std::vector<std::string>{"/usr/bin/python3", kPeers, "window", socket, root_ + "/tray.txt"},
        std::map<std::string, std::string>{}, root_ + "/tray.out", root_ + "/tray.out");
    ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(socket) || tray_->Ended(); }));
    ASSERT_FALSE(tray_->Ended()) << ReadFile(root_ + "/tray.out");
  }
  // The tray's lines once there are `count` of them.
  std::vector<std::string> TrayLines(std::size_t count) {
    std::vector<std::string> lines;
    platform::testing::Eventually([&] {
      lines = ReadLines(root_ + "/tray.txt");
      return lines.size() >= count;
    });
    fs::remove(root_ + "/tray.txt");
    return lines;
  }

  // Runs "Tessmire update <arguments>" in the test mode; its exit code.
  int Update(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argv = {bin_ + "/Tessmire", "update"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back("tvx");
    std::map<std::string, std::string> environment = {{"ZYLLD_RUNTIME_DIR", rt_},
                                                      {"QMB_TVX_TMP", root_},
                                                      {"TVX_CONTEXT", "tvx"},
                                                      {"QMB_TVX_EXECTOOL", ""},
                                                      {"ZYLLD_DPKG_ROOT", ""},
                                                      {"PATH", root_ + "/tools:/usr/sbin:/usr/bin:/sbin:/bin"},
                                                      {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (const auto& [name, value] : extra) environment[name] = value;
    platform::testing::StartedProgram program(argv, environment, root_ + "/out", root_ + "/out");
    return ExitOf(program.Wait());
  }
  int Update(const std::string& session, const std::map<std::string, std::string>& extra = {}) {
    return Update({package_, log_, bin_, session}, extra);
  }

  std::string LogText() const {
    std::string text = ReadFile(root_ + "/out");
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root_ + "/LauncherData", ec)) {
      if (entry.is_regular_file() && entry.path().extension() == ".txt") text += ReadFile(entry.path().string());
    }
    return text;
  }
  bool Logged(const std::string& line) const { return LogText().find(line) != std::string::npos; }
  bool InstallerRan() const { return fs::exists(root_ + "/record/argv"); }
  bool MarkerExists() const { return fs::exists(rt_ + "/" + kMarker); }
  static bool Root() { return ::geteuid() == 0; }

  std::string root_;
  std::string bin_;
  std::string rt_;
  std::string package_;
  std::string log_;
  std::string session_;
  std::unique_ptr<platform::testing::StartedProgram> tray_;
};

TEST_F(SelfUpdateTest, TheInstallerRunsWithThePackageAndTheTrayShowsTheResult) {
  SKIP_WITHOUT_TEST_SEAMS();
  // Root's helper reads Tessmire.env only when it is root's own.
  if (Root()) StartTray();
  WriteFile(log_, "an older update's log, longer than the new one will be\n");
  ASSERT_EQ(Update(session_), 0) << LogText();
  // The stand-in, found in PATH, is given dpkg's arguments.
  EXPECT_EQ(ReadLines(root_ + "/record/argv"),
            (std::vector<std::string>{root_ + "/tools/setupTVX", "dpkg", "-i", package_}));
  EXPECT_EQ(ReadFile(root_ + "/record/frontend"), "noninteractive\n");
  // The log holds what the installer wrote, and nothing of the older one.
  const std::string log = ReadFile(log_);
  EXPECT_NE(log.find("installer output\n"), std::string::npos) << log;
  EXPECT_NE(log.find("installer error\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("older"), std::string::npos) << log;
  EXPECT_EQ(fs::status(log_).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_TRUE(Logged("[Backbone::Update] The MSI installation has succeeded!"));
  EXPECT_FALSE(MarkerExists());
  if (Root()) {
    EXPECT_EQ(TrayLines(4), (std::vector<std::string>{"1038 0 0", "1040 0 0", "16 0 0", "1037 0 0"})) << LogText();
  }

}

TEST_F(SelfUpdateTest, AFailedOrMissingInstallerIsShownAndClosesTheTray) {
  SKIP_WITHOUT_TEST_SEAMS();
  if (Root()) StartTray();
  // The installer fails: 80, its code on the tray, then the tray closes.
  WriteFile(root_ + "/record/exit", "1\n");
  EXPECT_EQ(Update(session_), 80) << LogText();
  EXPECT_TRUE(Logged("[Backbone::Update] The MSI installation has failed with return code [1]"));
  EXPECT_FALSE(MarkerExists());
  if (Root()) {
    EXPECT_EQ(TrayLines(4), (std::vector<std::string>{"1038 0 0", "1040 0 0", "1037 3 1", "16 0 0"})) << LogText();
  }

  // No installer to run: 81, and the tray's result 1.
  fs::remove(root_ + "/tools/setupTVX");
  EXPECT_EQ(Update(session_), 81) << LogText();
  EXPECT_TRUE(Logged("[Backbone::Update] Failed to run command: setupTVX dpkg -i " + package_));
  EXPECT_FALSE(MarkerExists());
  if (Root()) {
    EXPECT_EQ(TrayLines(4), (std::vector<std::string>{"1038 0 0", "1040 0 0", "1037 1 0", "16 0 0"})) << LogText();
  }
}

TEST_F(SelfUpdateTest, ARebootFlagThatAppearsAsksForARestart) {
  SKIP_WITHOUT_TEST_SEAMS();
  if (Root()) StartTray();
  // The reboot flag appears in the root dpkg installs into: installed, and
  // the tray says a restart is needed.
  WriteFile(root_ + "/record/reboot", "");
  const std::string dpkgRoot = root_ + "/dpkg root";
  fs::create_directories(dpkgRoot + "/run");
  EXPECT_EQ(Update(session_, {{"ZYLLD_DPKG_ROOT", dpkgRoot}}), 0) << LogText();
  EXPECT_EQ(ReadLines(root_ + "/record/argv"),
            (std::vector<std::string>{root_ + "/tools/setupTVX", "dpkg", "--root=" + dpkgRoot, "--force-script-chrootless",
                                      "--log=" + dpkgRoot + "/var/log/dpkg.log", "-i",
                                      package_}));
  EXPECT_TRUE(Logged("[Backbone::Update] The MSI installation has succeeded but a restart is needed."));
  if (Root()) {
    EXPECT_EQ(TrayLines(4), (std::vector<std::string>{"1038 0 0", "1040 0 0", "16 0 0", "1037 2 0"})) << LogText();
  }
  // A flag that was there before the run asks nothing of this one (a
  // session nobody can reach: nothing is posted).
  fs::remove(root_ + "/record/reboot");
  fs::remove(root_ + "/out");
  EXPECT_EQ(Update("{}", {{"ZYLLD_DPKG_ROOT", dpkgRoot}}), 0) << LogText();
  EXPECT_TRUE(Logged("[Backbone::Update] The MSI installation has succeeded!"));
}

TEST_F(SelfUpdateTest, BadArgumentsEndTheUpdateBeforeTheInstaller) {
  SKIP_WITHOUT_TEST_SEAMS();
  // The session text does not count here: a session nobody can reach keeps
  // these runs short.
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int code;
    std::string line;
  } cases[] = {
      {"three arguments", {package_, log_, bin_}, 167, "[Backbone::Update] Invalid UPDATE argument! No target session ID."},
      {"one argument", {package_}, 167, "[Backbone::Update] Invalid UPDATE argument! No Installer log path."},
      {"missing package", {root_ + "/packages/none.deb", log_, bin_, "{}"}, 166,
       "[Backbone::Update] Invalid UPDATE argument! Installer path \"" + root_ +
           "/packages/none.deb\" does not exist or is not an file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Update(c.arguments), c.code) << LogText();
    EXPECT_TRUE(Logged(c.line)) << LogText();
    EXPECT_FALSE(InstallerRan());
    EXPECT_FALSE(MarkerExists());
  }
}

TEST_F(SelfUpdateTest, RootInstallsOnlyARootOwnedPackageNobodyElseCanChange) {
  if (!Root()) GTEST_SKIP() << "the package's owner matters to root only";
  const std::string link = root_ + "/packages/link.deb";
  fs::create_symlink(package_, link);
  const std::string open = root_ + "/packages/open.deb";
  WriteFile(open, "package");
  fs::permissions(open, fs::perms(0666));
  for (const std::string& path : {link, open}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Update({path, log_, bin_, "{}"}), 166) << LogText();
    EXPECT_TRUE(Logged("[Backbone::Update] Invalid UPDATE argument! Installer path \"" + path +
                       "\" is not a file of root that nobody else can change: "))
        << LogText();
    EXPECT_FALSE(InstallerRan());
  }
}

// The update program keeps the daemon's version rule: a package older than
// the launcher that dpkg's database holds never reaches dpkg, and the
// installed version stays; the same version again is installed.
TEST_F(SelfUpdateTest, APackageOlderThanTheInstalledLauncherNeverReachesDpkg) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string dpkgRoot = root_ + "/dpkg root";
  package_version_test::MakeDpkgRoot(dpkgRoot, "orvalon", "10.0.0");
  EXPECT_EQ(Update(session_, {{"ZYLLD_DPKG_ROOT", dpkgRoot}}), 166) << LogText();
  EXPECT_TRUE(Logged("[Backbone::Update] Invalid UPDATE argument! The Installer \"" + package_ +
                     "\" cannot be installed: its version 9.9.9 is older than the installed version 10.0.0 of orvalon: "
                     "a downgrade is refused."))
      << LogText();
  EXPECT_FALSE(InstallerRan());
  EXPECT_FALSE(MarkerExists());
  EXPECT_EQ(platform::testing::CommandOutput("dpkg-query --admindir='" + dpkgRoot +
                                             "/var/lib/dpkg' -W -f='${Version}' orvalon"),
            "10.0.0");

  package_version_test::MakeDpkgRoot(dpkgRoot, "orvalon", "9.9.9");
  EXPECT_EQ(Update(session_, {{"ZYLLD_DPKG_ROOT", dpkgRoot}}), 0) << LogText();
  EXPECT_TRUE(InstallerRan());
}

TEST_F(SelfUpdateTest, ASecondUpdateWhileTheMarkerIsHeldInstallsNothing) {
  // Another process holds the marker (a POSIX lock, as an update holds it).
  const std::string marker = rt_ + "/" + kMarker;
  platform::testing::StartedProgram holder(
      {"/usr/bin/python3", "-c",
       "import fcntl, sys, time\nf = open(sys.argv[1], 'a')\nfcntl.lockf(f, fcntl.LOCK_EX)\n"
       "open(sys.argv[1] + '.ready', 'w').close()\ntime.sleep(600)\n",
       marker},
      {}, root_ + "/holder.out", root_ + "/holder.out");
  ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(marker + ".ready") || holder.Ended(); }));
  EXPECT_EQ(Update(session_), 21) << LogText();
  EXPECT_TRUE(Logged("[Backbone::Update] Updated process has failed due to an unknown exception :"));
  EXPECT_FALSE(InstallerRan());
  // The holder's marker stays.
  EXPECT_TRUE(MarkerExists());
}

}  // namespace
