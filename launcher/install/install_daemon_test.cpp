// A whole installation through the real daemon: curl sends "installMedia"
// through the route "function" to Orvalon in its console test mode, run as
// root beside a user session (tools/user-session.sh); the daemon's helper is
// the real Tessmire of the session's user, which calls the platform's HTTPS
// stand-in for the media look-up and the monitoring records and downloads
// the zip medium from it; the daemon copies, hashes, unpacks and checks the
// medium and has its installer run, which registers the product;
// "discoverAllInstall" then lists it. Needs root: skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(ORVALON_BINARY) && defined(TESSMIRE_BINARY) && defined(MEDIACHECK_PROGRAM) && \
    defined(MEDIACHECK_TEST_PRIVATE_KEY)

#include "launcher/functions/function_daemon_test_support.h"
#include "launcher/install/install_daemon_test_support.h"
#include "launcher/install/install_medium_test_support.h"
#include "launcher/web/service_standin_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

namespace fs = std::filesystem;
using install_test::Fault;

class InstallDaemonTest : public install_test::InstallSessionFixture {
 protected:
  function_test::Answer Install() { return Call("installMedia", install_test::kInstallRequest); }

  // What the strongbox holds (the archive copies and unpacked media).
  std::vector<std::string> InStrongbox() const {
    std::vector<std::string> found;
    if (!fs::exists(bin_ + "/DataSafe")) return found;
    for (const auto& entry : fs::recursive_directory_iterator(bin_ + "/DataSafe")) {
      found.push_back(entry.path().string());
    }
    return found;
  }

  // The monitoring records the stand-in received.
  std::vector<std::string> MonitoringRecords(const std::string& key) const {
    std::vector<std::string> found;
    for (const auto& line : service_->Requests()) {
      if (line.find("InstallationMonitoringV1::logRecords") != std::string::npos &&
          line.find(key) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }

  // What the route "isDaemonBusy" answers: "True" or "False" (as Python
  // prints the answer's content).
  std::string Busy() {
    return http_test::Output("curl -s -S --max-time 60 -X POST -d '' " + Url("isDaemonBusy") +
                             " | /usr/bin/python3 -c \"import json, sys; print(json.load(sys.stdin)['content'])\"");
  }

  // The install request of the tests with more members.
  static std::string RequestWith(const std::string& members) {
    std::string request = install_test::kInstallRequest;
    return request.substr(0, request.size() - 1) + ", " + members + "}";
  }

  // Whether the process whose id the file begins with has ended (gone, or a
  // zombie waiting for its parent).
  static bool Ended(const std::string& pidFile) {
    const std::string text = function_test::ReadFile(pidFile);
    const std::string stat = function_test::ReadFile("/proc/" + text.substr(0, text.find_first_of(" \n")) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }
};

TEST_F(InstallDaemonTest, AWebPagesInstallRequestInstallsTheMedium) {
  SKIP_WITHOUT_TEST_SEAMS();
  EXPECT_EQ(Listed(), "0 []\n");
  media_->Make("product", Fault::kNone);
  const function_test::Answer answer = Install();
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
  // The installer registered the product, which the daemon now lists.
  EXPECT_EQ(Listed(), "0 ['/usr']\n");
  // Split mode: the installer got its aggregation file and the pipe name it
  // shares with the pipe server, which ran beside it.
  const std::string arguments = function_test::ReadFile(media_->InstallerRecord());
  EXPECT_NE(arguments.find("--multi "), std::string::npos) << arguments;
  EXPECT_NE(arguments.find("-env ZYLInstallerPipeName=VqInstallerAdminPipe_"), std::string::npos) << arguments;
  EXPECT_NE(function_test::ReadFile(media_->PipeServerRecord()).find("--pipeserver -env ZYLInstallerPipeName="),
            std::string::npos);
  // The medium was looked up at the stand-in by the helper.
  bool lookedUp = false;
  for (const auto& line : service_->Requests()) lookedUp = lookedUp || line.find("::find") != std::string::npos;
  EXPECT_TRUE(lookedUp);
  // The unpacked medium and the archive's copy are gone.
  EXPECT_EQ(InStrongbox(), std::vector<std::string>());
  // The monitoring stand-in received the download and the installer's end.
  EXPECT_FALSE(MonitoringRecords("daemon-media_download_end_time").empty());
  const auto ends = MonitoringRecords("daemon-installer_end_status");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends.front().find("SUCCESS"), std::string::npos) << ends.front();
}

// A medium whose top folder's name holds a double quote, blanks and "--"
// installs in the split mode (its installer started by the user's helper, its
// pipe server by root) and in the silent mode (its installer started by
// root): each program is the medium's own file, given its arguments whole.
TEST_F(InstallDaemonTest, AMediumFolderNamedLikeArgumentsKeepsItsProgramsPaths) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string folder = "Med\"ium --evil x";
  media_->Make("product", Fault::kNone, 0, folder);
  struct Case {
    const char* mode;
    const char* members;
    const char* installer;
  };
  const Case cases[] = {{"1", "\"silent\": false", "setup_noUAC"}, {"2", "\"silent\": true", "Kestrun"}};
  const auto lines = [](const std::string& file) {
    std::vector<std::string> found;
    const std::string text = function_test::ReadFile(file);
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
      found.push_back(text.substr(from, end - from));
    }
    return found;
  };
  const auto endsWith = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(media_->InstallerArgv());
    fs::remove(media_->PipeServerArgv());
    const function_test::Answer answer = Call("installMedia", RequestWith(c.members));
    ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
    EXPECT_EQ(Listed(), "0 ['/usr']\n");
    const std::vector<std::string> installer = lines(media_->InstallerArgv());
    ASSERT_GE(installer.size(), 4u) << LogText();
    EXPECT_TRUE(endsWith(installer[0], "/" + folder + "/1/" + c.installer)) << installer[0];
    EXPECT_EQ(std::count(installer.begin(), installer.end(), "--evil"), 0) << function_test::ReadFile(media_->InstallerArgv());
    const auto multi = std::find(installer.begin(), installer.end(), "--multi");
    ASSERT_NE(multi, installer.end());
    ASSERT_NE(multi + 1, installer.end());
    EXPECT_EQ((multi + 1)->find('"'), std::string::npos) << *(multi + 1);
    if (std::string(c.mode) == "1") {
      const std::vector<std::string> server = lines(media_->PipeServerArgv());
      ASSERT_FALSE(server.empty()) << LogText();
      EXPECT_TRUE(endsWith(server[0], "/" + folder + "/1/Kestrun")) << server[0];
      EXPECT_EQ(server.size(), 4u) << function_test::ReadFile(media_->PipeServerArgv());
    }
  }
}

TEST_F(InstallDaemonTest, AFaultyMediumIsRefusedBeforeItsInstallerRuns) {
  SKIP_WITHOUT_TEST_SEAMS();
  struct Case {
    Fault fault;
    int code;
    const char* logged;  // what the daemon's log says of the refusal
  };
  const Case cases[] = {
      {Fault::kChangedByte, 175, "media[Medium] cannot be used due to the fact it does not pass the MediaChecker"},
      // The user's helper checks the archive's hash as it downloads it.
      {Fault::kWrongMd5, 154, "} Failed to download the media's archive."},
      {Fault::kTwoTopEntries, 166, "} Failed to find the media's sub-folder within the zip directory: "},
      {Fault::kUnsignedProgram, 175, "critial file(s) are not trusted:\n"},
      // Checked in the daemon's own process, never handed to a copy.
      {Fault::kRelaunchLayout, 175, "media[1] cannot be used due to the fact it does not pass the MediaChecker"},
      {Fault::kInstallerFails, 158, "[InstallerCommand::HandleFinishedInstallationProcess] Return code: "},
      // One list of volumes serves the check and the installer: a volume
      // after a gap is no volume the check would see.
      {Fault::kVolumeAfterGap, 172, "are not numbered from 1 without a gap: "},
      // The content list names the medium's products: without it the
      // medium cannot be installed as asked.
      {Fault::kNoContentList, 166, "} cafs.data parsing failed! "},
      {Fault::kBadContentList, 166, "} cafs.data parsing failed! "},
      // The unpacking's work is bounded before anything is written.
      {Fault::kManyEntries, 156, "(more than 2000000 entries)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(install_test::FaultName(c.fault));
    fs::remove(media_->InstallerRecord());
    const std::string name = "faulty" + std::to_string(n++);
    media_->Make(name, c.fault);
    const function_test::Answer answer = Install();
    EXPECT_EQ(answer.code, c.code) << answer.raw;
    EXPECT_TRUE(Logged(c.logged)) << LogText();
    // Only the failing installer itself ever ran.
    EXPECT_EQ(fs::exists(media_->InstallerRecord()), c.fault == Fault::kInstallerFails);
    EXPECT_EQ(InStrongbox(), std::vector<std::string>());
  }
  // The content list's error names the list in the unpacked medium.
  EXPECT_TRUE(Logged("cannot be read: \"" + bin_ + "/DataSafe/")) << LogText();
  EXPECT_TRUE(Logged("/Medium/1/inst/cafs.data\"")) << LogText();
  // The changed file is among the checker's findings; nothing was
  // installed.
  EXPECT_TRUE(Logged("data.bin")) << LogText();
  EXPECT_EQ(Listed(), "0 []\n");
  // No lock is left: a good medium installs after the refusals.
  media_->Make("product", Fault::kNone);
  EXPECT_EQ(Install().code, 0) << LogText();
}

// Every folder the installation works in is checked: one that cannot be
// made ends the installation with its step's code, before the installer runs
// and without writing anywhere else.
TEST_F(InstallDaemonTest, AnUnusableFolderEndsTheInstallation) {
  SKIP_WITHOUT_TEST_SEAMS();
  struct Case {
    const char* folder;  // below the daemon's data folder
    int code;
    const char* logged;
  };
  const Case cases[] = {
      {"InternalData/InstallerInputFiles", 171, "Failed to get the folder of the installer's input files"},
      {"logs/install_logs", 171, "Failed to get the folder of the installer's reports"},
      {"logs/mediachecker_logs", 156, "Failed to get the folder of the media checker's reports"},
  };
  const std::string data = root_ + "/data/Quorvane/Orvalon/";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::remove(media_->InstallerRecord());
    fs::remove_all(data + c.folder);
    fs::create_directories(fs::path(data + c.folder).parent_path());
    function_test::WriteFile(data + c.folder, "not a folder");
    media_->Make("folders" + std::to_string(n++), Fault::kNone);
    const function_test::Answer answer = Install();
    EXPECT_EQ(answer.code, c.code) << answer.raw;
    EXPECT_TRUE(Logged(c.logged)) << LogText();
    EXPECT_FALSE(fs::exists(media_->InstallerRecord()));
    EXPECT_EQ(Listed(), "0 []\n");
    fs::remove(data + c.folder);
  }
  media_->Make("product", Fault::kNone);
  EXPECT_EQ(Install().code, 0) << LogText();
}

// The strongbox lies on a small file system (a 2 MiB tmpfs, in the daemon's
// mount namespace): an archive that does not fit is refused before its copy,
// and one whose declared unpacked size does not fit before its unpack, each
// with the code and a log line of the lack of space, and nothing is left
// behind; a medium that fits still installs there.
TEST_F(InstallDaemonTest, TooLittleSpaceIsRefusedBeforeAnythingIsWritten) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string strongbox = bin_ + "/DataSafe";
  ASSERT_EQ(InSession("mkdir -p " + http_test::Quote(strongbox) + " && mount -t tmpfs -o size=2m,mode=0755 tmpfs " +
                      http_test::Quote(strongbox) + " && echo mounted"),
            "mounted\n");
  // What the daemon sees in its strongbox.
  const auto Left = [&] { return InSession("find " + http_test::Quote(strongbox) + " -mindepth 1"); };
  struct Case {
    const char* name;
    Fault fault;
    std::uint64_t bigBytes;
    const char* logged;
  };
  const Case cases[] = {
      // 3 MiB of random bytes: the archive alone exceeds the strongbox.
      {"bigarchive", Fault::kNone, 3ull << 20, "} There is not enough space in the strongbox "},
      // A few KiB of archive that unpack to 8 MiB.
      {"bigunpacked", Fault::kLargeUnpacked, 0, "} Failed to unzip the media's archive. There is not enough space "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(media_->InstallerRecord());
    media_->Make(c.name, c.fault, c.bigBytes);
    const function_test::Answer answer = Install();
    EXPECT_EQ(answer.code, 161) << answer.raw << LogText();
    EXPECT_TRUE(Logged(c.logged)) << LogText();
    EXPECT_FALSE(fs::exists(media_->InstallerRecord()));
    EXPECT_EQ(Left(), "");
    EXPECT_EQ(Listed(), "0 []\n");
  }
  // Refused before the write, not by a failed one.
  EXPECT_FALSE(Logged("No space left on device")) << LogText();
  media_->Make("product", Fault::kNone);
  EXPECT_EQ(Install().code, 0) << LogText();
  EXPECT_EQ(Listed(), "0 ['/usr']\n");
  EXPECT_EQ(Left(), "");
}

// The archive's owner grows it to 8 GiB with a sparse truncate (which costs
// the user nothing) the moment root opens it for its copy into the
// strongbox, a 64 MiB tmpfs: the installation is refused, the copy never
// fills the strongbox's file system, and nothing is left there.
TEST_F(InstallDaemonTest, AnArchiveGrownWhenRootOpensItIsRefusedAndNeverFillsTheStrongbox) {
  SKIP_WITHOUT_TEST_SEAMS();
  media_->Make("grown", Fault::kNone, 24ull << 20);
  const function_test::Answer answer = GrownWhenTheDaemonOpensIt("grown.zip", [&] { return Install(); });
  EXPECT_EQ(answer.code, 156) << answer.raw << LogText();
  EXPECT_EQ(Listed(), "0 []\n");
}

// "async": the answer comes once the installer runs; the installer works
// from its whole medium until its end, which the monitor learns (in modes 0
// and 1 from the helper that started it) and reports with the installer's
// exit code; the pipe server is stopped, and the daemon is busy exactly
// while the installer runs.
TEST_F(InstallDaemonTest, AnAsynchronousInstallIsMonitoredToItsEnd) {
  SKIP_WITHOUT_TEST_SEAMS();
  struct Case {
    const char* mode;
    const char* members;
    const char* exitCode;
    const char* status;
  };
  const Case cases[] = {
      {"0", "\"async\": true, \"requireUAC\": true", "7", "FAIL#7"},
      {"1", "\"async\": true", "0", "SUCCESS"},
      {"2", "\"async\": true, \"silent\": true", "5", "CANCELED"},
  };
  media_->Make("product", Fault::kNone);
  std::size_t ends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    for (const auto& file : {media_->Held(), media_->Release(), media_->InstallerRecord(), media_->PipeServerRecord()}) {
      fs::remove(file);
    }
    function_test::WriteFile(media_->Hold(), "");
    EXPECT_EQ(Busy(), "False\n");
    const function_test::Answer answer = Call("installMedia", RequestWith(c.members));
    ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
    EXPECT_NE(answer.raw.find("\"product.zip\": {\"pid\": "), std::string::npos) << answer.raw;
    // The installer found its whole medium and runs.
    ASSERT_TRUE(http_test::WaitUntil([&] { return fs::exists(media_->Held()); })) << LogText();
    EXPECT_EQ(Busy(), "True\n");
    bool medium = false;
    for (const auto& path : InStrongbox()) medium = medium || path.find("/Medium/1/data.bin") != std::string::npos;
    EXPECT_TRUE(medium) << ::testing::PrintToString(InStrongbox());
    // No other installation starts meanwhile.
    EXPECT_EQ(Install().code, 100);
    EXPECT_EQ(MonitoringRecords("daemon-installer_end_status").size(), ends);

    function_test::WriteFile(media_->Release(), c.exitCode);
    ASSERT_TRUE(http_test::WaitUntil([&] { return MonitoringRecords("daemon-installer_end_status").size() > ends; }))
        << LogText();
    const auto records = MonitoringRecords("daemon-installer_end_status");
    ends = records.size();
    EXPECT_NE(records.back().find(std::string("\"") + c.status + "\""), std::string::npos) << records.back();
    EXPECT_TRUE(http_test::WaitUntil([&] { return Busy() == "False\n"; }));
    EXPECT_FALSE(Logged("[InstallerCommand::MonitoringFunction] Failed to wait")) << LogText();
    if (std::string(c.mode) == "1") {
      EXPECT_TRUE(Ended(media_->PipeServerRecord()));
    }
    EXPECT_TRUE(http_test::WaitUntil([&] { return InStrongbox().empty(); })) << ::testing::PrintToString(InStrongbox());
  }
  fs::remove(media_->Hold());
}

// The helper that started the installer (its parent, which alone can learn
// its exit code) is killed: the installer runs on and keeps its whole medium,
// the daemon stays busy and refuses another installation until the installer
// has ended, and then reports the end it can know (an unknown exit code).
TEST_F(InstallDaemonTest, AKilledHelperLeavesARunningInstallerItsMedium) {
  SKIP_WITHOUT_TEST_SEAMS();
  media_->Make("product", Fault::kNone);
  function_test::WriteFile(media_->Hold(), "");
  const function_test::Answer answer = Call("installMedia", RequestWith("\"async\": true"));
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
  ASSERT_TRUE(http_test::WaitUntil([&] { return fs::exists(media_->Held()); })) << LogText();
  const std::string held = function_test::ReadFile(media_->Held());
  const std::string installer = held.substr(0, held.find_first_of(" \n"));
  // The installer's parent is the session user's helper.
  std::string parent;
  {
    std::ifstream status("/proc/" + installer + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) parent = line.substr(line.find_first_not_of(" \t", 5));
    }
  }
  ASSERT_EQ(function_test::ReadFile("/proc/" + parent + "/comm"), "Tessmire\n") << parent;
  const auto Medium = [&] {
    for (const auto& path : InStrongbox()) {
      if (path.find("/Medium/1/data.bin") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_EQ(::kill(std::stoi(parent), SIGKILL), 0);

  // The monitor learns that the end will not be reported, and waits for
  // the installer (or, as it did, gave up on it).
  ASSERT_TRUE(http_test::WaitUntil([&] {
    return Logged("[InstallerCommand::AwaitInstallerWithoutReport] The installer still runs") ||
           Logged("[InstallerCommand::MonitoringFunction] Fork: end [");
  })) << LogText();
  EXPECT_FALSE(Ended(media_->Held()));
  EXPECT_TRUE(Medium()) << ::testing::PrintToString(InStrongbox());
  EXPECT_EQ(Busy(), "True\n");
  EXPECT_EQ(Install().code, 100);
  EXPECT_TRUE(Medium()) << ::testing::PrintToString(InStrongbox());
  EXPECT_TRUE(MonitoringRecords("daemon-installer_end_status").empty());
  EXPECT_EQ(Busy(), "True\n");

  // The installer ends: the end is reported, without an exit code nobody
  // could learn, and the medium goes.
  function_test::WriteFile(media_->Release(), "0");
  ASSERT_TRUE(http_test::WaitUntil([&] { return !MonitoringRecords("daemon-installer_end_status").empty(); }))
      << LogText();
  const auto ends = MonitoringRecords("daemon-installer_end_status");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends.front().find("\"FAIL\""), std::string::npos) << ends.front();
  EXPECT_TRUE(Logged("[InstallerCommand::HandleFinishedInstallationProcess] The end of the installer is unknown"));
  EXPECT_TRUE(http_test::WaitUntil([&] { return Busy() == "False\n"; }));
  EXPECT_TRUE(http_test::WaitUntil([&] { return InStrongbox().empty(); })) << ::testing::PrintToString(InStrongbox());
  fs::remove(media_->Hold());
}

// The strongbox is emptied entry by entry: an install request never removes
// what a running installer works from, and a daemon restarted after a crash
// leaves it too; the installer's end removes it. The restarted daemon knows
// the installer from its owner record: it is busy, and refuses another
// installation, until that installer has ended.
TEST_F(InstallDaemonTest, ARunningInstallersMediumAndBusyStateOutliveOtherRequestsAndARestart) {
  SKIP_WITHOUT_TEST_SEAMS();
  media_->Make("product", Fault::kNone);
  function_test::WriteFile(media_->Hold(), "");
  ASSERT_EQ(Call("installMedia", RequestWith("\"async\": true, \"silent\": true")).code, 0) << LogText();
  ASSERT_TRUE(http_test::WaitUntil([&] { return fs::exists(media_->Held()); })) << LogText();
  const auto Medium = [&] {
    for (const auto& path : InStrongbox()) {
      if (path.find("/Medium/1/data.bin") != std::string::npos) return true;
    }
    return false;
  };
  // A refused request and a failed one end like any other.
  EXPECT_EQ(Install().code, 100);
  EXPECT_TRUE(Medium());
  // The daemon dies; the unit starts it again.
  Restart(SIGKILL);
  EXPECT_TRUE(Medium()) << ::testing::PrintToString(InStrongbox());
  EXPECT_FALSE(Ended(media_->Held()));
  EXPECT_EQ(Busy(), "True\n") << LogText();
  EXPECT_EQ(Install().code, 100) << LogText();
  EXPECT_EQ(Call("selfUpdate", "{}").code, 100) << LogText();
  EXPECT_TRUE(Medium()) << ::testing::PrintToString(InStrongbox());
  function_test::WriteFile(media_->Release(), "0");
  // The installer is no child of the new daemon: its medium goes with the
  // first cleanup after its end.
  ASSERT_TRUE(http_test::WaitUntil([&] { return Ended(media_->Held()); }));
  EXPECT_TRUE(http_test::WaitUntil([&] { return Busy() == "False\n"; }));
  fs::remove(media_->Hold());
  media_->Make("second", Fault::kNone);
  EXPECT_EQ(Install().code, 0) << LogText();
  EXPECT_EQ(InStrongbox(), std::vector<std::string>());
}

// The root daemon serving a real user session whose helper is the fake
// helper, told to answer the installer's start with pid 1 (the first process
// of the boot, root's, whose start time is the same at every boot) in place
// of the installer it started, without "rc" or with one.
class InstallWithHostileHelperTest : public function_test::SessionDaemonTest {
 protected:
  void SetUp() override {
    function_test::SessionDaemonTest::SetUp();
    if (IsSkipped()) return;
    install_test::MakeStandIns(root_, bin_, Records(), store_, service_, media_);
    if (HasFatalFailure()) return;
    function_test::WriteMode(bin_ + "/fake_helper.env",
                             "FAKE_HELPER_CA_FILE=" + service_->CaFile() + "\nFAKE_HELPER_CONNECT_TO=" +
                                 service_->Address() + "\nFAKE_HELPER_EXECUTE_PID=1\nFAKE_HELPER_EXECUTE_RC=" +
                                 ExecuteRc() + "\n",
                             fs::perms(0644));
    Start();
  }
  void TearDown() override {
    function_test::SessionDaemonTest::TearDown();
    service_.reset();
    store_.reset();
  }
  virtual std::string ExecuteRc() const { return ""; }

  std::string Busy() {
    return http_test::Output("curl -s -S --max-time 60 -X POST -d '' " + Url("isDaemonBusy") +
                             " | /usr/bin/python3 -c \"import json, sys; print(json.load(sys.stdin)['content'])\"");
  }
  // The owner records in the strongbox, one per line.
  std::string OwnerRecords() const {
    return http_test::Output("cat " + http_test::Quote(bin_ + "/DataSafe") + "/*.owner 2>/dev/null");
  }

  // An asynchronous installation whose installer waits: the helper's pid is
  // refused, no owner record names pid 1 while the installer runs, and once
  // the daemon is killed and started again (what a record of pid 1 would
  // keep busy for good) it is not busy. A record planted for pid 1 (its true
  // start time) under the session user's account names a process of another
  // account: not busy either.
  void InstallAndCheck() {
    media_->Make("product", Fault::kNone);
    function_test::WriteFile(media_->Hold(), "");
    const function_test::Answer answer = Call("installMedia", RequestWith("\"async\": true"));
    ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
    ASSERT_TRUE(http_test::WaitUntil([&] { return fs::exists(media_->Held()); })) << LogText();
    EXPECT_TRUE(Logged("[ExecutionInfo::Make] The process behind the pid <1> does not belong to the session's user"))
        << LogText();
    EXPECT_EQ(OwnerRecords().find("1 "), std::string::npos) << OwnerRecords();
    Restart(SIGKILL);
    EXPECT_EQ(Busy(), "False\n") << LogText();
    function_test::WriteFile(media_->Release(), "0");
    const std::string stat = function_test::ReadFile("/proc/1/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int n = 3; n <= 22; ++n) fields >> field;
    fs::create_directories(bin_ + "/DataSafe/999");
    function_test::WriteFile(bin_ + "/DataSafe/999.owner",
                             "1 " + field + " " + std::to_string(UidOf(UserName())) + "\n");
    EXPECT_EQ(Busy(), "False\n") << LogText();
  }

  static std::string RequestWith(const std::string& members) {
    std::string request = install_test::kInstallRequest;
    return request.substr(0, request.size() - 1) + ", " + members + "}";
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<service_test::ServiceStandIn> service_;
  std::unique_ptr<install_test::MediumMaker> media_;
};

TEST_F(InstallWithHostileHelperTest, APidOfAnotherAccountIsNeverAnInstallersOwnerRecord) {
  SKIP_WITHOUT_TEST_SEAMS();
  InstallAndCheck();
}

class InstallWithHostileHelperAndRcTest : public InstallWithHostileHelperTest {
 protected:
  std::string ExecuteRc() const override { return "0"; }
};

TEST_F(InstallWithHostileHelperAndRcTest, APidOfAnotherAccountWithAnExitCodeIsNeverAnOwnerRecord) {
  SKIP_WITHOUT_TEST_SEAMS();
  InstallAndCheck();
}

// With the unpacking cache on: what a killed unpack left is removed when the
// daemon starts, and the cache keeps at most its count of folders and its
// bytes, the folders used least recently going first.
TEST_F(InstallDaemonTest, TheUnpackingCacheIsBoundedAndLeftoversGoAtStart) {
  SKIP_WITHOUT_TEST_SEAMS();
  function_test::WriteFile(bin_ + "/launcher.conf", "LOGLEVEL=debug\nTEST_MODE=raw\nNO_NEED_SEC\nKEEP_MEDIA_UNZIP\n");
  const std::string cache = root_ + "/data/Quorvane/Orvalon/OperationData/media_unzip_cache";
  const std::string partial = cache + "/.0123456789abcdef.partial-Q1w2E3";
  fs::create_directories(partial + "/Medium/1");
  function_test::WriteFile(partial + "/Medium/1/half.bin", std::string(4096, 'h'));
  // Eight folders of earlier archives, used an hour ago and before.
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 8; ++i) {
    const std::string folder = cache + "/old" + std::to_string(i);
    fs::create_directories(folder + "/Medium");
    function_test::WriteFile(folder + "/Medium/f", "x");
    fs::last_write_time(folder, now - std::chrono::hours(10 - i));
  }
  Restart(SIGTERM);
  EXPECT_FALSE(fs::exists(partial)) << LogText();
  EXPECT_TRUE(fs::exists(cache + "/old0"));

  media_->Make("product", Fault::kNone);
  ASSERT_EQ(Install().code, 0) << LogText();
  const auto Cached = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> names = Cached();
  // The new folder (named by the archive's MD5) and the seven newest others.
  ASSERT_EQ(names.size(), 8u) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "old0"), 0);
  const std::string kept = names.back().rfind("old", 0) == 0 ? names.front() : names.back();
  EXPECT_EQ(kept.size(), 32u) << kept;

  // Bytes: a folder holding more than the cache may keep (a sparse file) goes
  // at the next use of the cache, the folder in use stays.
  { std::ofstream big(cache + "/old5/Medium/big", std::ios::binary); }
  fs::resize_file(cache + "/old5/Medium/big", (32ull << 30) + 1);
  ASSERT_EQ(Install().code, 0) << LogText();
  names = Cached();
  EXPECT_EQ(std::count(names.begin(), names.end(), "old5"), 0) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1);
}

// A medium of realistic size: 256 MiB of random bytes, downloaded by the
// helper to disk as it arrives, copied into the strongbox and hashed in the
// same read, unpacked, checked and installed. Long: it moves half a GiB of
// data several times.
class LongInstallDaemonTest : public InstallDaemonTest {};

TEST_F(LongInstallDaemonTest, A256MiBMediumIsInstalled) {
  SKIP_WITHOUT_TEST_SEAMS();
  constexpr std::uint64_t kBytes = 256ull << 20;
  const std::string archive = media_->Make("product", Fault::kNone, kBytes);
  ASSERT_GT(fs::file_size(archive), kBytes);
  // Every file operation logged: the archive's copy is hashed while it is
  // made, and never read again for its hash.
  function_test::WriteFile(bin_ + "/launcher.conf", "LOGLEVEL=internal\nTEST_MODE=raw\nNO_NEED_SEC\n");
  Restart(SIGTERM);
  const function_test::Answer answer = Install();
  ASSERT_EQ(answer.code, 0) << answer.raw;
  // The installer found its whole volume, big.bin at its size, and ran.
  EXPECT_EQ(Listed(), "0 ['/usr']\n");
  EXPECT_EQ(InStrongbox(), std::vector<std::string>());
  const std::string md5 = install_test::Shell("md5sum " + install_test::Q(archive)).substr(0, 32);
  EXPECT_TRUE(Logged("/product.zip\" is: [" + md5 + "]"));
  EXPECT_TRUE(Logged("[ToolBox::File::CopyAndHash] The hash of the copy "));
  EXPECT_FALSE(Logged("[ToolBox::File::ComputeHash] Computing hash"));
}

}  // namespace

#endif
