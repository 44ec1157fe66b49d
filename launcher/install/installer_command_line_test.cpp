#include <gtest/gtest.h>

#ifdef FAKE_HELPER_BINARY

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/core/file_and_folders_manager.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/functions/install_worker.h"
#include "launcher/functions/lock_table.h"
#include "launcher/install/installation_context.h"
#include "launcher/install/installer_command.h"
#include "launcher/install/request_path.h"
#include "launcher/web/service_standin_test_support.h"
#include "platform/user.h"
#include "platform/user_test_support.h"

namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "";
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// The helper program serves the request's pipe: it makes folders, checks
// files and answers the tray's messages as a user's helper would.
class InstallerCommandLineTest : public service_test::BoundHelperTest {
 protected:
  InstallerCommandLineTest() : BoundHelperTest("cmdline-1", "cmdline_pipe", "UTC") {}
  void SetUp() override {
    BoundHelperTest::SetUp();
    InitFoldersAndConfig();
    FunctionalCore::ClearLocksForTests();
    platform::StartRequest start;
    start.argv = {FAKE_HELPER_BINARY, "run", pipe_};
    platform::StartedProcess started;
    ASSERT_FALSE(platform::StartProcess(start, started));
    helper_ = std::move(started.handle);
    ASSERT_TRUE(service_test::WaitForPath(platform::PipePath(pipe_)));
  }
  void TearDown() override {
    if (helper_.IsValid()) helper_.Kill();
    FunctionalCore::ClearLocksForTests();
    BoundHelperTest::TearDown();
  }
  platform::ProcessHandle helper_;

  // A helper run as a test user, ended before the account is removed (an
  // account with a running process cannot be).
  struct UserHelper {
    platform::ProcessHandle handle;
    ~UserHelper() {
      if (handle.IsValid()) handle.Kill();
    }
  };

  // The daemon talks to a user's helper only through a pipe that user
  // serves: the helper of `userName`'s session serves `pipe` as that user,
  // and the user may reach the test's media.
  void ServeAs(const std::string& userName, const std::string& pipe, UserHelper& helper) {
    const auto account = platform::FindUserByName(userName);
    ASSERT_TRUE(account.has_value());
    // The daemon's report folder exists before a request names it, as in a
    // running daemon; the user's helper could not make it in the daemon's tree.
    std::string logs;
    ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_INSTALLER_LOGS_PATH, logs, true));
    fs::permissions(runtime_.Path(), fs::perms(01777));
    fs::permissions(root_, fs::perms(0711));
    platform::StartRequest start;
    start.argv = {FAKE_HELPER_BINARY, "run", pipe};
    start.user = *account;
    platform::StartedProcess started;
    ASSERT_FALSE(platform::StartProcess(start, started));
    helper.handle = std::move(started.handle);
    ASSERT_TRUE(service_test::WaitForPath(platform::PipePath(pipe)));
    process_test::BindHelper("cmdline-user", pipe, userName);
  }

  // A context whose unpacked medium "<root>/<folder>" holds the volumes 1
  // and 2, one file, and a content list with two top products.
  InstallationContext Context(const std::string& folder) {
    const std::string media = root_ + "/" + folder;
    fs::create_directories(media + "/1/inst");
    fs::create_directories(media + "/2");
    core_testing::WriteFile(media + "/readme.txt", "x");
    for (const char* program : {"setup", "setup_noUAC", "Kestrun"}) {
      core_testing::WriteFile(media + "/1/" + program, "#!/bin/sh\n");
      fs::permissions(media + "/1/" + program, fs::perms(0755));
    }
    core_testing::WriteFile(
        media + "/1/inst/cafs.data",
        "CODE\\linux_x64\\ABC.Core h 1 NO TOP_PRODUCT\nCODE\\linux_x64\\XYZ.Core h 1 NO TOP_PRODUCT\n");
    InstallationContext context;
    context.requestInfo = Request();
    context.protocolVersion = context.requestInfo.protocolVersion;
    context.osdsToUse = "linux_x64";
    context.typeToUse = "CODE";
    context.release = "R1";
    context.defaultTargetPath = "/opt/target";
    context.oiidProcesses = {{"OI", {"ABC"}}};
    context.installCnt = true;
    context.instVarData = {{"TARGET_PATH", "/ignored"}, {"MINE", "1"}};
    context.mediaInfo = MediaInfo("https://media.quorvane.com/m/a.zip", "a.zip", "aa11", 1, "MD5",
                                  "https://caf.quorvane.com/x/CODE/linux_x64/y", "", false, "20240101T000000Z");
    MediaContent content(fs::path(media).filename().string(), media);
    EXPECT_TRUE(content.Parse());
    context.mediaContent = content;
    return context;
  }
};

TEST_F(InstallerCommandLineTest, ArgumentListsByExecutionMode) {
  struct Case {
    int mode;
    std::string program;
    bool split;
  };
  const std::vector<Case> cases = {{0, "setup", false}, {1, "setup_noUAC", true}, {2, "Kestrun", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    InstallationContext context = Context("My Media");
    InstallerCommand command;
    ASSERT_EQ(context.BuildSingleCommandLine(c.mode, "/caf", command), 0);
    const std::vector<std::string>& a = command.installerArguments;
    const std::string volume = root_ + "/My Media/1";
    // An argument vector: items holding a blank are items as they are.
    ASSERT_GE(a.size(), 6u);
    EXPECT_EQ(a[0], volume + "/" + c.program);
    std::vector<std::string> expected = {a[0]};
    if (c.mode == 2) expected.push_back("--silentMode");
    expected.push_back("--multi");
    const std::string aggregation = a[expected.size()];
    expected.push_back(aggregation);
    if (c.split) {
      ASSERT_GT(a.size(), expected.size() + 1);
      const std::string pipe = a[expected.size() + 1];
      EXPECT_EQ(pipe.rfind("ZYLInstallerPipeName=VqInstallerAdminPipe_", 0), 0u);
      expected.insert(expected.end(), {"-env", pipe, "-env", "ZYLAdmInstAllowNotAdminUser=1"});
      EXPECT_EQ(command.pipeServerArguments,
                (std::vector<std::string>{volume + "/Kestrun", "--pipeserver", "-env", pipe}));
    } else {
      EXPECT_TRUE(command.pipeServerArguments.empty());
      EXPECT_EQ(command.silent, c.mode == 2);
    }
    // The report's name holds the media folder's blank: one item as well.
    expected.insert(expected.end(), {"--xmlreport", command.xmlReportPath, "-wait"});
    EXPECT_EQ(a, expected);
    EXPECT_EQ(command.xmlReportPath.find("My Media_linux_x64_install_xml_report_"),
              command.xmlReportPath.rfind('/') + 1);

    // The aggregation file, read by jq: one element per medium, the
    // computed variables winning over the request's.
    const std::string file =
        MainData() + "/InternalData/InstallerInputFiles/" + fs::path(aggregation).filename().string();
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
    const std::string silent = c.mode == 2 ? "true" : "false";
    EXPECT_EQ(Shell("jq -c '.[0].data.vars' '" + file + "'"),
              "{\"MINE\":\"1\",\"SelectExtraProduct\":null,\"SelectExtraProduct?*\":\"true\",\"SelectProduct\":null,"
              "\"SelectProduct?CODE\\\\linux_x64\\\\ABC.Core\":\"true\","
              "\"SelectProduct?CODE\\\\linux_x64\\\\XYZ.Core\":\"false\",\"TARGET_PATH\":\"/opt/target\"}\n");
    EXPECT_EQ(Shell("jq -c '[.[0].mode, .[0].data.volumes, (.[0].data.env | keys)]' '" + file + "'"),
              "[\"install\",[\"" + root_ + "/My Media/1\",\"" + root_ + "/My Media/2\"]," +
                  (c.mode == 2 ? "[\"ZYLAdmInstAllowNonCommittedInstall\",\"ZYLAdmTUINoStdIn\","
                                 "\"ZYL_Online_Installation_User\"]]\n"
                               : "[\"ZYLAdmInstAllowNonCommittedInstall\",\"ZYL_Online_Installation_Caf_Repositiory\","
                                 "\"ZYL_Online_Installation_DownloadPlatform\",\"ZYL_Online_Installation_User\"]]\n"));
    if (c.mode != 2) {
      // No "type" in the request: the type and platform segments leave the
      // link once.
      EXPECT_EQ(Shell("jq -r '.[0].data.env.ZYL_Online_Installation_DownloadPlatform' '" + file + "'"),
                "https://caf.quorvane.com/x/y\n");
    }
  }
}

// The installer reads its aggregation file as the account it runs as: the
// request's user in modes 0 and 1 (started by the user's helper), the
// daemon's own in silent mode; nobody else may read it.
TEST_F(InstallerCommandLineTest, TheAggregationFileBelongsToTheInstallersAccount) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  UserHelper helper;
  ServeAs(user.Name(), "cmdline_user_pipe", helper);
  process_test::BindHelper("cmdline-ghost", pipe_, "qv_no_such_account");
  struct Case {
    std::string rosetteId;
    int mode;
    int code;
    std::string owner;  // as stat names it, with the mode
  };
  // The daemon's account and group, as id names them.
  const std::string daemon = Shell("printf '%s %s' \"$(id -un)\" \"$(id -gn)\"");
  const Case cases[] = {
      {"cmdline-user", 0, 0, user.Name() + " " + user.Name() + " 600"},
      {"cmdline-user", 1, 0, user.Name() + " " + user.Name() + " 600"},
      {"cmdline-user", 2, 0, daemon + " 600"},
      // A session whose user has no account has no helper the daemon may
      // reach: the installer's check as the user fails, nothing is started.
      {"cmdline-ghost", 1, 170, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rosetteId + " mode " + std::to_string(c.mode));
    const std::string inputs = MainData() + "/InternalData/InstallerInputFiles";
    fs::remove_all(inputs);
    fs::create_directories(inputs);
    InstallationContext context = Context("Owned");
    context.requestInfo = process_test::ValidRequest(c.rosetteId);
    InstallerCommand command;
    ASSERT_EQ(context.BuildSingleCommandLine(c.mode, "/caf", command), c.code);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(inputs)) files.push_back(entry.path().string());
    if (c.code != 0) {
      EXPECT_TRUE(files.empty());
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Shell("stat -c '%U %G %a' '" + files.front() + "'"), c.owner + "\n");
  }
}

// A root daemon's installer of modes 0 and 1 runs as the request's user and
// must be able to write its report; the daemon's own log folders stay closed
// to that user and to everybody else, and what the user leaves in the
// report's place cannot make the daemon read another file.
TEST_F(InstallerCommandLineTest, AUserRunInstallerCanWriteItsReport) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  UserHelper helper;
  ServeAs(user.Name(), "cmdline_user_pipe", helper);
  std::string logs;
  ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_INSTALLER_LOGS_PATH, logs, true));
  // The test's temporary folder is root's alone (mkdtemp): let others pass
  // through it to the daemon's log folder, as through a data folder.
  for (fs::path folder = logs; folder.string().size() >= root_.size(); folder = folder.parent_path()) {
    fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
  }
  const std::string daemon = Shell("printf '%s %s' \"$(id -un)\" \"$(id -gn)\"");
  const std::string as = "setpriv --reuid=" + user.Name() + " --regid=" + user.Name() + " --clear-groups ";
  const std::string asNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  for (const int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    InstallationContext context = Context("Reported");
    context.requestInfo = process_test::ValidRequest("cmdline-user");
    InstallerCommand command;
    ASSERT_EQ(context.BuildSingleCommandLine(mode, "/caf", command), 0);
    const std::string report = command.xmlReportPath;
    const std::string folder = fs::path(report).parent_path().string();
    // The daemon's folder is unchanged: its own, writable by it alone.
    EXPECT_EQ(Shell("stat -c '%U %G %a' '" + logs + "'"), daemon + " 755\n");
    if (mode == 2) {
      // The daemon runs the silent installer itself: the report goes straight
      // into its folder.
      EXPECT_EQ(folder, logs);
      continue;
    }
    EXPECT_EQ(fs::path(folder).parent_path().string(), logs);
    EXPECT_EQ(Shell("stat -c '%U %G %a' '" + folder + "'"), user.Name() + " " + user.Name() + " 700\n");
    // The installer, as the user, writes its report where it is told.
    EXPECT_EQ(Shell(as + "sh -c 'printf %s \"$1\" > \"$2\" && echo written' sh "
                         "'<Report><Message code=\"E1\"/></Report>' '" + report + "'"),
              "written\n");
    JSON::Driver expected;
    ASSERT_TRUE(expected.Parse(R"({"content": {"code": "E1"}, "error": "Success"})"));
    EXPECT_EQ(InstallerCommand::LastErrorDocument(report)->ToString(), expected.GetRoot()->ToString());
    // Nobody else may write beside it, nor in the daemon's folder.
    EXPECT_NE(Shell(asNobody + "sh -c ': > \"$1\"/other && echo written' sh '" + folder + "'"), "written\n");
    EXPECT_NE(Shell(as + "sh -c ': > \"$1\"/other && echo written' sh '" + logs + "'"), "written\n");
    // The user replaces the report with a link to a file of root's: the
    // daemon does not read through it.
    const std::string secret = root_ + "/secret.xml";
    core_testing::WriteFile(secret, "<Report><Message code=\"SECRET\"/></Report>");
    fs::permissions(secret, fs::perms(0600));
    EXPECT_EQ(Shell(as + "sh -c 'rm -f \"$2\" && ln -s \"$1\" \"$2\" && echo linked' sh '" + secret + "' '" + report +
                    "'"),
              "linked\n");
    EXPECT_EQ(InstallerCommand::LastErrorDocument(report)->ToString().find("SECRET"), std::string::npos);
  }
}

TEST_F(InstallerCommandLineTest, MediaWithoutAFirstVolumeOrAnInstallerAreRefused) {
  InstallationContext noFirst = Context("NoFirst");
  fs::remove_all(root_ + "/NoFirst/1");
  InstallerCommand command;
  EXPECT_EQ(noFirst.BuildSingleCommandLine(1, "/caf", command), 172);
  EXPECT_EQ(Context("Mode").BuildSingleCommandLine(7, "/caf", command), 20);
  // The user may not run the installer.
  InstallationContext noInstaller = Context("NoInstaller");
  fs::permissions(root_ + "/NoInstaller/1/setup", fs::perms(0644));
  EXPECT_EQ(noInstaller.BuildSingleCommandLine(0, "/caf", command), 170);
  EXPECT_TRUE(command.installerArguments.empty());
}

// Silent mode: the daemon runs the installer itself, so real programs give
// the exit codes.
TEST_F(InstallerCommandLineTest, ExitCodesGiveTheResults) {
  struct Case {
    std::string exit;
    int code;
    std::string report;  // written by the installer; empty: none
    std::string lastError;
  };
  const std::vector<Case> cases = {
      {"0", 0, "", ""},
      {"5", 157, "", ""},
      {"3", 158, R"(<Report><Message code="A"/><Other/><Message code="B" text=""/></Report>)",
       R"({"content": {"code": "B", "text": null}, "error": "Success"})"},
      {"3", 158, "", R"({"error": "N/A", "content": null})"},
      {"4", 158, "<Report><Other/></Report>", R"({"error": "Nothings", "content": null})"},
      {"4", 158, "<Report><", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit + " " + c.report);
    InstallationContext context = Context("Silent");
    const std::string program = root_ + "/Silent/1/Kestrun";
    core_testing::WriteFile(program, "#!/bin/sh\nexit " + c.exit + "\n");
    fs::permissions(program, fs::perms(0755));
    const std::string unpacked = root_ + "/unpacked";
    fs::create_directories(unpacked);
    context.unzipFolder = unpacked;
    const std::string report = root_ + "/report.xml";
    fs::remove(report);
    if (!c.report.empty()) core_testing::WriteFile(report, c.report);
    InstallerCommand command(context, {}, report, {program, "--silentMode"}, true);
    JSON::ValuePtr result;
    EXPECT_EQ(command.Execute(false, result), c.code);
    EXPECT_EQ(result, nullptr);
    // The unpacked medium is removed after success and after failure.
    EXPECT_FALSE(fs::exists(unpacked));
    if (!c.lastError.empty()) {
      JSON::Driver expected;
      ASSERT_TRUE(expected.Parse(c.lastError));
      EXPECT_EQ(InstallerCommand::LastErrorDocument(report)->ToString(), expected.GetRoot()->ToString());
    }
  }
}

// Asynchronous: the answer names the started process, the daemon is busy
// until the monitor has seen the installer end, and a second monitor cannot
// start meanwhile.
TEST_F(InstallerCommandLineTest, AnAsynchronousRunIsMonitored) {
  const std::string gate = root_ + "/gate";
  std::weak_ptr<DataSink> monitorAlive;
  {
    InstallationContext context = Context("Async");
    // The monitor's copy of the command holds the sink: the test waits for it
    // to be gone before the daemon's state is torn down.
    context.dataSink = std::make_shared<DataSink>(context.requestInfo, "", 0, "");
    monitorAlive = context.dataSink;
    const std::string program = root_ + "/Async/1/Kestrun";
    core_testing::WriteFile(program, "#!/bin/sh\nwhile [ ! -e '" + gate + "' ]; do sleep 0.05; done\nexit 0\n");
    fs::permissions(program, fs::perms(0755));
    InstallationContext other = context;
    other.mediaInfo = MediaInfo("u", "b.zip", "bb", 1, "MD5", "", "", false, "");
    InstallerCommand command(context, {context, other}, root_ + "/none.xml", {program}, true);
    JSON::ValuePtr result;
    ASSERT_EQ(command.Execute(true, result), 0);
    ASSERT_TRUE(result);
    const JSON::ValuePtr entry = result->GetMember("a.zip_a.zip_b.zip");
    ASSERT_TRUE(entry) << result->ToString();
    EXPECT_FALSE(JSON::GetMember(entry, "pid")->GetString().empty());
    EXPECT_TRUE(FunctionalCore::IsBlockingOperationsAreRunning());
    InstallerCommand second(context, {}, root_ + "/none.xml", {program}, true);
    JSON::ValuePtr ignored;
    EXPECT_EQ(second.Execute(true, ignored), 100);
  }
  core_testing::WriteFile(gate, "");
  bool ended = false;
  for (int i = 0; i < 2400 && !ended; ++i) {
    ended = monitorAlive.expired();
    if (!ended) ToolBox::Sleep(50);
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(FunctionalCore::IsBlockingOperationsAreRunning());
}

TEST(RequestPathTest, SegmentsAndPaths) {
  struct Case {
    std::string text;
    bool segment;
    bool absolute;
  };
  const std::vector<Case> cases = {
      {"20240101T000000Z", true, false},
      {"linux_x64", true, false},
      {"..", false, false},
      {".", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {"", false, false},
      {"x\ny", false, false},
      {std::string(256, 'a'), false, false},
      {"/data/store", false, true},
      {"/data/../etc", false, false},
      {"/data//store", false, false},
      {"/data/store/", false, false},
      {"relative/path", false, false},
      {"/", false, false},
      {"/data/./x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestPath::IsSafeSegment(c.text), c.segment) << c.text;
    EXPECT_EQ(RequestPath::IsSafeAbsolutePath(c.text), c.absolute) << c.text;
  }
}

TEST(DownloadProgressTest, RangesEndAtExactly100) {
  struct Case {
    std::size_t index;
    std::size_t count;
    std::pair<int, int> range;
  };
  const Case cases[] = {{0, 3, {0, 34}},  {1, 3, {34, 67}},    {2, 3, {67, 100}},
                        {0, 1, {0, 100}}, {11, 12, {92, 100}}, {0, 12, {0, 9}}};
  for (const Case& c : cases) {
    EXPECT_EQ(FunctionalCore::DownloadProgressRange(c.index, c.count), c.range) << c.index << "/" << c.count;
  }
}

}  // namespace

#endif
