#include "launcher/functions/launch_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/request_caller.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/functions/installed_products_test_support.h"
#include "launcher/functions/lock_table.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/user.h"
#include "platform/user_test_support.h"
#include "platform/window_message.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  EXPECT_TRUE(driver.Parse(text)) << text;
  return driver.GetRoot();
}

// The daemon's folders and log in a private tree, two installed products,
// and the fake helper program serving the web session kRosetteId in the one
// active session, as the test's own account: it really starts the programs
// it is asked to, makes shortcuts in <root>/Desktop and records what it read.
class LaunchWorker : public process_test::HelperTest {
 protected:
  static constexpr const char* kRosetteId = "rid-launch";

  void SetUp() override {
    process_test::HelperTest::SetUp();
    FunctionalCore::ClearLocksForTests();
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();
    products_ = std::make_unique<launch_test::InstalledProducts>(root_ + "/products", *store_);
    desktop_ = root_ + "/Desktop";
    fs::create_directories(desktop_);
    fs::permissions(desktop_, fs::perms::all);
    core_testing::WriteFile(helperDir_ + "/desktop_dir", desktop_ + "\n");
    core_testing::WriteFile(helperDir_ + "/received", "");
    fs::permissions(helperDir_ + "/received", fs::perms(0666));
  }
  void TearDown() override {
    UserExtension::CloseAll();
    FunctionalCore::ClearLocksForTests();
    products_.reset();
    store_.reset();
    process_test::HelperTest::TearDown();
  }

  // Binds kRosetteId to a helper started as `account` in its one session.
  void BindHelperOf(const platform::UserAccount& account) {
    UseSessions({{7, account}});
    ASSERT_TRUE(UserExtension::Initialize());
    // As a request of the test's own account would.
    const RequestCaller::Scope caller(platform::CurrentUserId());
    const auto extension = UserExtension::InitializeExtension(kRosetteId);
    ASSERT_TRUE(extension && extension->IsRunning());
  }
  void BindOwnHelper() { BindHelperOf(*platform::FindUserById(platform::CurrentUserId())); }

  static RosetteRequestInfo Request(int major = 3, int minor = 1) {
    RosetteRequestInfo request = process_test::ValidRequest(kRosetteId);
    request.protocolVersion = DaemonVersion(major, minor);
    return request;
  }
  static int Run(const std::string& params, const RosetteRequestInfo& request = Request()) {
    return FunctionalCore::ExecInternalInt(request, Parse(params));
  }

  // The "cmd" of every Execute the helper was sent, as JSON text.
  std::vector<std::string> ExecutedCommands(const std::string& action = "Execute") {
    std::vector<std::string> commands;
    for (const std::string& line : core_testing::ReadLines(helperDir_ + "/received")) {
      if (line.empty() || line == "STOP") continue;
      const auto message = Parse(line);
      const auto argument = JSON::GetMember(message, "args") ? message->GetMember("args")->GetElement(0) : nullptr;
      const auto name = JSON::GetMember(argument, "action");
      if (name && name->GetString() == action) commands.push_back(argument->GetMember("cmd")->ToString());
    }
    return commands;
  }

  std::string Folder(int id) {
    std::string folder;
    EXPECT_TRUE(FileAndFoldersManager::GetFolder(id, folder, true));
    return folder;
  }

  // Waits until the program started through the helper has recorded itself.
  bool WaitForRecord(const std::string& tool) {
    return WaitUntil([&] { return !products_->Recorded(tool).empty(); });
  }
  // Waits until `done` holds; the bound only keeps a broken run from hanging.
  template <class Condition>
  static bool WaitUntil(Condition done) {
    for (int i = 0; i < 6000 && !done(); ++i) ToolBox::Sleep(10);
    return done();
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<launch_test::InstalledProducts> products_;
  std::string desktop_;
};

// The start through QALSTART: the helper receives exactly the launcher's
// vector, the program runs with it, the tray hears 1035 first, and the
// installation's lock is free afterwards.
TEST_F(LaunchWorker, StartThroughQalstartWithAnEnvironmentCopy) {
  BindOwnHelper();
  platform::Error error;
  const auto tray = platform::WindowMessageReceiver::Listen(platform::WindowSocketPath("VqLauncherTray"), error);
  ASSERT_TRUE(tray);
  const auto& a = products_->A();

  EXPECT_EQ(Run(R"({"instID": ")" + a.id + R"(", "exeName": "app", "envString": {"A": 5, "B": true, "N": null}})"),
            0);

  // The copy: a new file in a new folder of folder 4, made from the
  // installation's default environment file, with A and B changed and N
  // added; the folder and the copy are the request's user's alone.
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(Folder(FOLDER_INTERNAL_DATA_DEFAULT_QALENV_PATH))) {
    folders.push_back(entry.path().string());
  }
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = folders[0];
  EXPECT_EQ(fs::path(folder).filename().string().rfind("qalenv_", 0), 0u) << folder;
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(folder)) copies.push_back(entry.path().filename().string());
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = copies[0];
  EXPECT_EQ(copy.rfind("qalenv_default.", 0), 0u) << copy;
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(folder + "/" + copy).permissions(), fs::perms(0600));
  EXPECT_EQ(products_->Recorded("setqalenv"),
            (Args{a.OsdsRoot() + "/code/bin/setqalenv", "-e", copy, "-d", folder, "-p", a.target, "-cf",
                  folder + "/" + copy + ".reference", "-icon", "no", "-menu", "no"}));
  // The tool got the installation's file as the user read it, in a copy of
  // the daemon's own that is gone once the tool has ended.
  EXPECT_EQ(core_testing::ReadFile(folder + "/" + copy), "A=1\nB=2\n");
  EXPECT_EQ(products_->ChangerCalls(), (Args{"-e|" + copy + "|-d|" + folder + "|-var|A=5|",
                                             "-e|" + copy + "|-d|" + folder + "|-var|B=true|",
                                             "-e|" + copy + "|-d|" + folder + "|-var|N=null|-new|"}));

  const std::string launcher = a.OsdsRoot() + "/code/bin/QALSTART";
  EXPECT_EQ(ExecutedCommands(), (Args{"[\"" + launcher + "\", \"-run\", \"app\", \"-env\", \"" + copy +
                                      "\", \"-direnv\", \"" + folder + "\", \"-nowindow\"]"}));
  ASSERT_TRUE(WaitForRecord("QALSTART"));
  EXPECT_EQ(products_->Recorded("QALSTART"), (Args{launcher, "-run", "app", "-env", copy, "-direnv", folder,
                                                   "-nowindow"}));
  platform::WindowMessage message;
  ASSERT_FALSE(tray->Receive(message, nullptr, 60000));
  EXPECT_EQ(message.message, 1035u);
  EXPECT_EQ(FunctionalCore::DumpLocks(), "");
}

TEST_F(LaunchWorker, DirectStartAndShortcut) {
  BindOwnHelper();
  const auto& b = products_->B();
  // Direct mode: the program itself with the words of the argument string.
  EXPECT_EQ(Run(R"({"installPath": ")" + b.target + R"(", "exeName": "app", "nativeLauncherName": " NONE ",
                   "argString": "p q"})"),
            0);
  ASSERT_TRUE(WaitForRecord("app"));
  EXPECT_EQ(products_->Recorded("app"), (Args{b.OsdsRoot() + "/code/bin/app", "p", "q"}));
  EXPECT_EQ(ExecutedCommands(), (Args{"[\"" + b.OsdsRoot() + "/code/bin/app\", \"p\", \"q\"]"}));

  // A shortcut needs no lock: it is made while the installation is held.
  const auto& a = products_->A();
  ASSERT_TRUE(FunctionalCore::Lock(a.id, ""));
  EXPECT_EQ(Run(R"({"instID": ")" + a.id + R"(", "exeName": "app", "createShortcut": true, "scName": "My App",
                   "scDesc": "d", "dirEnv": "/only/dir", "nativeLauncherName": "QalStart"})"),
            0);
  EXPECT_EQ(FunctionalCore::DumpLocks(), a.id + "=");
  const std::string launcher = a.OsdsRoot() + "/code/bin/QALSTART";
  const std::string entry = core_testing::ReadFile(desktop_ + "/My App.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + launcher + "\" \"-run\" \"app\" \"-direnv\" \"/only/dir\" \"-nowindow\"\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nIcon=" + a.OsdsRoot() + "/code/bin/app\n"), std::string::npos) << entry;
  EXPECT_EQ(ExecutedCommands("mkshortcut").size(), 1u);
  // An icon of the installation, relative to its folder, with its index.
  fs::create_directories(a.target + "/icons");
  core_testing::WriteFile(a.target + "/icons/app.ico", "icon");
  EXPECT_EQ(Run(R"({"instID": ")" + a.id + R"(", "exeName": "app", "createShortcut": true, "scName": "Icon",
                   "iconRelPath": "icons\\app.ico,2"})"),
            0);
  const std::string lastLine = core_testing::ReadLines(helperDir_ + "/received").back();
  EXPECT_NE(lastLine.find("\"iconPath\": \"" + a.target + "/icons/app.ico\", \"iconIndex\": 2}"), std::string::npos)
      << lastLine;
  // A start of the held installation is refused, the lock stays.
  EXPECT_EQ(Run(R"({"instID": ")" + a.id + R"(", "exeName": "app"})"), 109);
  EXPECT_EQ(FunctionalCore::DumpLocks(), a.id + "=");
}

// Each failure of the worker, from one row.
TEST_F(LaunchWorker, FailureCodes) {
  BindOwnHelper();
  const auto& a = products_->A();
  const auto& b = products_->B();
  const std::string qalstartB = b.OsdsRoot() + "/code/bin/QALSTART";
  const std::string idA = R"("instID": ")" + a.id + R"(", )";
  struct Case {
    std::string params;
    int code;
    std::function<void()> prepare = nullptr;
    std::function<void()> restore = nullptr;
  };
  const Case cases[] = {
      {"[]", 92},
      {R"({"instID": "12345", "exeName": "app"})", 120},
      {R"({"exeName": "app"})", 121},
      {R"({"level": "R1", "installationType": "Lite", "exeName": "app"})", 120},
      {"{" + idA + R"("installPath": ")" + b.target + R"(", "exeName": "app"})", 143},
      {"{" + idA + R"("osds": "win_x64", "exeName": "app"})", 143},
      {R"({"installPath": ")" + a.target + R"(", "instID": ")" + b.id + R"(", "exeName": "app"})", 143},
      {"{" + idA + R"("exeName": "app", "nativeLauncherName": "start"})", 124},
      {"{" + idA + R"("exeName": "missing"})", 125},
      {"{" + idA + R"("exeName": "a/b"})", 15},
      {"{" + idA + R"("exeName": "QALSTART"})", 134},
      {R"({"instID": ")" + b.id + R"(", "exeName": "other"})", 142},
      {R"({"instID": ")" + b.id + R"(", "exeName": "app"})", 126, [&] { fs::rename(qalstartB, qalstartB + ".x"); },
       [&] { fs::rename(qalstartB + ".x", qalstartB); }},
      {"{" + idA + R"("exeName": "app", "fileArgStrings": "x"})", 136},
      {"{" + idA + R"("exeName": "app", "fileArgStrings": [{"name": "a/b", "content": "x"}]})", 137},
      {"{" + idA + R"("exeName": "app", "fileArgStrings": [{"name": "..", "content": "x"}]})", 137},
      {"{" + idA + R"("exeName": "app", "dirEnv": ")" + a.target + R"(/QALEnv", "qalEnvFileName": "nope.txt"})",
       141},
      // The helper could not start the program (QALSTART lost its execute bit).
      {"{" + idA + R"("exeName": "app"})", 127,
       [&] { fs::permissions(a.OsdsRoot() + "/code/bin/QALSTART", fs::perms(0644)); },
       [&] { fs::permissions(a.OsdsRoot() + "/code/bin/QALSTART", fs::perms(0755)); }},
      // The helper made no shortcut (a name that is no file name).
      {"{" + idA + R"("exeName": "app", "createShortcut": true, "scName": "a/b"})", 128},
      {"{" + idA + R"("exeName": "app", "createShortcut": true, "scName": "n", "iconRelPath": "none.ico"})", 138},
      // A failed variable change fails the call.
      {"{" + idA + R"("exeName": "app", "envString": {"OK": 1, "FAIL": 2}})", 132},
      {"{" + idA + R"("exeName": "app", "envString": {"bad name": 1}})", 132},
  };
  for (const Case& c : cases) {
    if (c.prepare) c.prepare();
    EXPECT_EQ(Run(c.params), c.code) << c.params;
    if (c.restore) c.restore();
    EXPECT_EQ(FunctionalCore::DumpLocks(), "") << c.params;
  }
  EXPECT_EQ(ExecutedCommands().size(), 1u);  // the one the helper could not start
  EXPECT_EQ(FunctionalCore::ExecInternalInt(Request(), nullptr), 92);
}

// Parameters that change the vector without failing.
TEST_F(LaunchWorker, VectorsOfTheQalstartMode) {
  BindOwnHelper();
  const auto& a = products_->A();
  const std::string launcher = "\"" + a.OsdsRoot() + "/code/bin/QALSTART\"";
  const std::string env = a.target + "/QALEnv";
  const std::string idA = R"("instID": ")" + a.id + R"(", "exeName": "app")";
  struct Case {
    std::string params;
    std::string cmd;
  };
  const Case cases[] = {
      // A given file the user can read is passed on as it is.
      {"{" + idA + R"(, "dirEnv": ")" + env + R"(", "qalEnvFileName": "Env.txt"})",
       "[" + launcher + R"(, "-run", "app", "-env", "Env.txt", "-direnv", ")" + env + R"(", "-nowindow"])"},
      // Only one of the two: no check, no copy.
      {"{" + idA + R"(, "qalEnvFileName": "E.txt"})", "[" + launcher + R"(, "-run", "app", "-env", "E.txt", "-nowindow"])"},
      // envString that is no object: a warning only.
      {"{" + idA + R"(, "envString": "A=1", "dirEnv": "/d"})", "[" + launcher + R"(, "-run", "app", "-direnv", "/d", "-nowindow"])"},
      // An argument string with a blank is one item, as it is.
      {"{" + idA + R"(, "argString": "x y"})", "[" + launcher + R"(, "-run", "app", "-object", "x y", "-nowindow"])"},
      {"{" + idA + R"(, "argString": "xy"})", "[" + launcher + R"(, "-run", "app", "-object", "xy", "-nowindow"])"},
  };
  for (const Case& c : cases) {
    core_testing::WriteFile(helperDir_ + "/received", "");
    EXPECT_EQ(Run(c.params), 0) << c.params;
    EXPECT_EQ(ExecutedCommands(), Args{c.cmd}) << c.params;
  }
  // A protocol version below 1.0 ignores the file arguments, whatever they are.
  core_testing::WriteFile(helperDir_ + "/received", "");
  EXPECT_EQ(Run("{" + idA + R"(, "fileArgStrings": 7})", Request(0, 9)), 0);
  EXPECT_EQ(ExecutedCommands(), Args{"[" + launcher + R"(, "-run", "app", "-nowindow"])"});
}

// One complete file argument becomes a file the application can read, named
// on the argument string; incomplete ones are skipped.
TEST_F(LaunchWorker, FileArguments) {
  BindOwnHelper();
  const auto& b = products_->B();
  EXPECT_EQ(Run(R"({"instID": ")" + b.id + R"(", "exeName": "app", "nativeLauncherName": "none", "argString": "x",
                   "fileArgStrings": [{"name": "-file", "content": "hello world"}, {"name": "-skip"}, 5,
                                      {"name": "-two", "content": "second"}]})"),
            0);
  ASSERT_TRUE(WaitForRecord("app"));
  const Args args = products_->Recorded("app");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[1], "x");
  EXPECT_EQ(args[2], "-file");
  EXPECT_EQ(args[4], "-two");
  const std::string repository = Folder(FOLDER_INTERNAL_DATA_TEMP_PATH) + "/fileargs_rep/";
  EXPECT_EQ(args[3].rfind(repository + "fargs_file-file_0_", 0), 0u) << args[3];
  EXPECT_EQ(args[5].rfind(repository + "fargs_file-two_3_", 0), 0u) << args[5];
  EXPECT_EQ(core_testing::ReadFile(args[3]), "hello world\n");
  EXPECT_EQ(core_testing::ReadFile(args[5]), "second\n");
  EXPECT_NE(LogText().find("Incomplete object [2] into the FileArg array: {\"name\": \"-skip\"}"), std::string::npos);

  // A repository that others may write is not written to.
  fs::permissions(repository, fs::perms(0777));
  EXPECT_EQ(Run(R"({"instID": ")" + b.id + R"(", "exeName": "app", "nativeLauncherName": "none",
                   "fileArgStrings": [{"name": "-file", "content": "c"}]})"),
            137);
  fs::permissions(repository, fs::perms(0755));
}

// Two starts of one installation at the same time: one starts, the other is
// refused with 109 while the first holds the installation; afterwards the
// lock is free again.
TEST_F(LaunchWorker, ConcurrentStartsOfOneInstallation) {
  BindOwnHelper();
  const auto& a = products_->A();
  const std::string params = R"({"instID": ")" + a.id + R"(", "exeName": "app", "envString": {"WAIT": 1}})";
  auto first = std::async(std::launch::async, [&] { return Run(params); });
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(products_->Records() + "/waiting"); }));
  EXPECT_EQ(Run(params), 109);
  core_testing::WriteFile(products_->Records() + "/go", "");
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(FunctionalCore::DumpLocks(), "");
  EXPECT_EQ(ExecutedCommands().size(), 1u);
  EXPECT_EQ(Run(params), 0);
}

// The program runs as the session's user, not as the daemon.
TEST_F(LaunchWorker, ProgramRunsAsTheSessionsUser) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  BindHelperOf(*account);
  EXPECT_EQ(Run(R"({"instID": ")" + products_->B().id + R"(", "exeName": "app"})"), 0);
  ASSERT_TRUE(WaitUntil([&] { return !core_testing::ReadFile(products_->Records() + "/QALSTART.uid").empty(); }));
  EXPECT_EQ(core_testing::ReadFile(products_->Records() + "/QALSTART.uid"), std::to_string(account->uid) + "\n");
}

}  // namespace
