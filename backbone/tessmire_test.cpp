// The helper program Tessmire as its peers see it: its exit codes and log
// lines, the BindSession it writes to a Python stand-in of the daemon's
// global pipe, and the ways it stops (its pipe, its hidden window's
// messages, the stop signals).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backbone/tessmire_test_support.h"
#include "launcher/core/core_test_support.h"
#include "launcher/process/shared_data_test_support.h"
#include "platform/process_test_support.h"
#include "platform/service_test_support.h"

namespace {

namespace fs = std::filesystem;
using shared_data_test::Count;
using shared_data_test::Output;
using shared_data_test::Quote;

const std::string kStandIns = std::string(TEST_SOURCE_DIR) + "/backbone/tessmire_standins.py";
const std::string kClient = std::string(TEST_SOURCE_DIR) + "/backbone/backbone_client.py";
const char* const kUuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
const char* const kWindowSocket = "Orvalon Backbone.window";

// The exit code of a wait status; minus the signal for a program a signal
// ended.
int ExitOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

// Tessmire as the package installs it, beside a "data.dir" that places its
// data in the test's folder, with a runtime folder of its own
// (ZYLLD_RUNTIME_DIR).
class TessmireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const tessmire_test::Layout layout = tessmire_test::MakeLayout("tessmire");
    ASSERT_FALSE(layout.root.empty());
    root_ = layout.root;
    bin_ = layout.bin;
    rt_ = layout.rt;
  }

  void TearDown() override {
    helpers_.clear();
    daemon_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::map<std::string, std::string> Environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> environment = {{"ZYLLD_RUNTIME_DIR", rt_},
                                                      {"QMB_TVX_TMP", root_},
                                                      {"TVX_CONTEXT", ""},
                                                      {"QMB_TVX_EXECTOOL", ""},
                                                      {"ZYLLD_DEBUG", ""},
                                                      {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (const auto& [name, value] : extra) environment[name] = value;
    return environment;
  }

  // Starts Tessmire with `arguments` (after the program's path).
  platform::testing::StartedProgram& Launch(const std::vector<std::string>& arguments,
                                            const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argv = {bin_ + "/Tessmire"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::string out = root_ + "/out" + std::to_string(helpers_.size());
    helpers_.push_back(
        std::make_unique<platform::testing::StartedProgram>(argv, Environment(extra), out, out));
    return *helpers_.back();
  }

  // Runs Tessmire to its end; its exit code (minus a signal that ended it).
  int Run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra = {}) {
    return ExitOf(Launch(arguments, extra).Wait());
  }

  // The stand-in of the daemon's global pipe `name`, run as `user` (empty:
  // the test's own account); what it received is in Received().
  void StartDaemon(const std::string& name = "zyl_launcher_pipe", const std::string& user = "") {
    std::vector<std::string> argv;
    if (!user.empty()) argv = {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
    for (const std::string& part : {std::string("/usr/bin/python3"), kStandIns, std::string("daemon"),
                                    rt_ + "/" + name, root_ + "/daemon.txt"}) {
      argv.push_back(part);
    }
    daemon_ = std::make_unique<platform::testing::StartedProgram>(argv, std::map<std::string, std::string>{},
                                                                  root_ + "/daemon.out", root_ + "/daemon.out");
    ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(rt_ + "/" + name) || daemon_->Ended(); }))
        << core_testing::ReadFile(root_ + "/daemon.out");
    ASSERT_TRUE(fs::exists(rt_ + "/" + name)) << core_testing::ReadFile(root_ + "/daemon.out");
  }
  std::string Received() const { return core_testing::ReadFile(root_ + "/daemon.txt"); }
  std::size_t SessionClosings() const { return Count(Received(), "\"msgType\": 2,"); }

  // Waits until a "run" helper serves `pipe` and its hidden window.
  bool Serving(platform::testing::StartedProgram& helper, const std::string& pipe) {
    return platform::testing::Eventually([&] {
             return (fs::exists(rt_ + "/" + pipe) && fs::exists(rt_ + "/" + kWindowSocket)) || helper.Ended();
           }) &&
           !helper.Ended();
  }

  std::string Post(std::uint32_t message) {
    return Output("/usr/bin/python3 " + kStandIns + " post " + Quote(rt_ + "/" + kWindowSocket) + " " +
                  std::to_string(message) + " 2>&1");
  }
  std::string StopPipe(const std::string& pipe) {
    return Output("/usr/bin/python3 " + kClient + " " + Quote(rt_ + "/" + pipe) + " stop 2>&1");
  }

  // Every log file the helper wrote, and its console output.
  std::string LogText() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root_, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && (entry.path().extension() == ".txt" || name.rfind("out", 0) == 0)) {
        text += core_testing::ReadFile(entry.path().string());
      }
    }
    return text;
  }
  bool Logged(const std::string& line) const { return LogText().find(line) != std::string::npos; }
  // Forgets what the runs so far logged.
  void ClearLogs() const {
    fs::remove_all(root_ + "/data");
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename().string().rfind("out", 0) == 0) fs::remove(entry.path());
    }
  }

  std::string root_;
  std::string bin_;
  std::string rt_;
  std::vector<std::unique_ptr<platform::testing::StartedProgram>> helpers_;
  std::unique_ptr<platform::testing::StartedProgram> daemon_;
};

TEST_F(TessmireTest, ExitCodesAndLogLinesOfTheCommandLine) {
  const struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    int exitCode;
    std::vector<std::string> lines;
  } cases[] = {
      {"no keyword", {}, {}, 16, {}},
      {"run without a pipe", {"run"}, {}, 14,
       {"[main] Invalid Run command line! Argument count: [2]", "[main] Backbone end! <rc=14>"}},
      {"run with two pipes", {"run", "a", "b"}, {}, 14,
       {"[main] Invalid Run command line! Argument count: [4]", "[main] Backbone end! <rc=14>"}},
      {"bind with a version-1 UUID", {"bind", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}, {}, 100,
       {"[main] Invalid rosette id! The given UUID does not have a valid syntax: "
        "[3F2504E0-4F89-11D3-9A0C-0305E82C3301]"}},
      {"bind with braces", {"bind", "vqlaunch://{3F2504E0-4F89-41D3-9A0C-0305E82C3301}/"}, {}, 100,
       {"does not have a valid syntax: [{3F2504E0-4F89-41D3-9A0C-0305E82C3301}]"}},
      {"crash outside test mode", {"crash"}, {}, 14, {"[main] The keyword [crash] cannot be used in this context."}},
      {"a pause without digits", {"run"}, {{"ZYLLD_DEBUG", "abc"}}, 21,
       {"[main] Exception thrown: ", "[main] Backbone end! <rc=21>"}},
      {"an unknown operation", {"nothing"}, {}, 17,
       {"[main] Keyword: [nothing]", "[main] Process operation finised! <rc=17>", "[main] Backbone end! <rc=17>"}},
      {"a test context that is not the last argument", {"crash", "other"}, {{"TVX_CONTEXT", "ctx"}}, 14,
#ifdef ORVALON_TEST_HOOKS
       {"[main] The last arg [other] does not match!"}},
#else
       {}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLogs();
    EXPECT_EQ(Run(c.arguments, c.environment), c.exitCode) << LogText();
    for (const std::string& line : c.lines) EXPECT_TRUE(Logged(line)) << line << "\n" << LogText();
  }
  // The early ends leave out the last line.
  ClearLogs();
  EXPECT_EQ(Run({"crash"}), 14);
  EXPECT_FALSE(Logged("[main] Backbone end!"));
}

TEST_F(TessmireTest, APauseReadsTheLeadingNumber) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"run"}, {{"ZYLLD_DEBUG", "200ms"}}), 14);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(Logged("[main] Sleeping for 200ms ms")) << LogText();
}

TEST_F(TessmireTest, BindWithoutADaemonGivesUpAfterFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"bind", kUuid}), 102);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(Logged("[main] Failed to open the service's pipe!")) << LogText();
  EXPECT_TRUE(Logged("[main] Backbone end! <rc=102>"));
}

TEST_F(TessmireTest, BindAnnouncesTheHelperAndThenServesItsPipe) {
  StartDaemon();
  auto& helper = Launch({"bind", std::string("vqlaunch://") + kUuid + "/"});
  ASSERT_TRUE(platform::testing::Eventually([&] { return !Received().empty() || helper.Ended(); })) << LogText();
  std::string pipe = Output("/usr/bin/python3 " + kStandIns + " check " + Quote(root_ + "/daemon.txt") + " 0 " +
                            kUuid + " " + std::to_string(helper.Pid()) + " 2>&1");
  ASSERT_EQ(pipe.rfind("userExt_", 0), 0u) << pipe << Received();
  pipe.pop_back();
  ASSERT_TRUE(Serving(helper, pipe)) << LogText();
  // Its log goes on in the folder of this user's "run" helper.
  const std::string user = Output("id -un");
  EXPECT_TRUE(fs::exists(root_ + "/data/Quorvane/Orvalon/logs/Orvalon_backbone/run/" + user.substr(0, user.size() - 1)))
      << LogText();
  EXPECT_NE(StopPipe(pipe).find("PASSED"), std::string::npos);
  EXPECT_EQ(ExitOf(helper.Wait()), 0) << LogText();
  EXPECT_EQ(SessionClosings(), 0u) << Received();
}

TEST_F(TessmireTest, BindWithoutAnIdentifierSendsOnlyTheSession) {
  StartDaemon();
  EXPECT_EQ(Run({"bind"}), 0) << LogText();
  ASSERT_TRUE(platform::testing::Eventually([&] { return !Received().empty(); }));
  EXPECT_EQ(Output("/usr/bin/python3 " + kStandIns + " check " + Quote(root_ + "/daemon.txt") + " 0 - 0 2>&1"),
            "session-only\n")
      << Received();
  EXPECT_FALSE(fs::exists(rt_ + "/" + kWindowSocket));
  EXPECT_FALSE(Logged("[main] Launching RUN function..."));
}

TEST_F(TessmireTest, AStandInOfAnotherOrdinaryAccountIsNotWrittenTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the stand-in as another account";
  // A folder where that account can serve, as the shared temporary folder is.
  fs::permissions(rt_, fs::perms(01777));
  StartDaemon("zyl_launcher_pipe", "65534");
  EXPECT_EQ(Run({"bind", kUuid}), 102) << LogText();
  EXPECT_EQ(Received(), "");
  EXPECT_TRUE(Logged("[DaemonPipe::Connect] The pipe [" + rt_ + "/zyl_launcher_pipe] is refused")) << LogText();
}

TEST_F(TessmireTest, EachStopEndsTheHelperWithZeroAndTellsTheDaemonAsItShould) {
  StartDaemon();
  const struct Case {
    const char* what;
    std::uint32_t message;  // a window message, or 0
    int signal;             // else a signal
    std::size_t sessionClosings;
  } cases[] = {
      {"WM_STOP_UE", 1049, 0, 0},
      {"WM_CLOSE", 16, 0, 1},
      {"SIGTERM", 0, SIGTERM, 1},
      {"SIGHUP", 0, SIGHUP, 1},
      {"WM_QUERYENDSESSION", 17, 0, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = SessionClosings();
    const std::string pipe = "userExt_1_" + std::to_string(++n);
    auto& helper = Launch({"run", pipe});
    ASSERT_TRUE(Serving(helper, pipe)) << LogText();
    if (c.message != 0) {
      EXPECT_EQ(Post(c.message), "");
    } else {
      helper.Signal(c.signal);
    }
    EXPECT_EQ(ExitOf(helper.Wait()), 0) << LogText();
    EXPECT_EQ(SessionClosings() - before, c.sessionClosings) << Received();
    EXPECT_FALSE(fs::exists(rt_ + "/" + kWindowSocket));
  }
  // A SessionClosing names this process's session.
  EXPECT_NE(Received().find("{\"msgType\": 2, \"payload\": {\"session\": {\"user_name\": "), std::string::npos)
      << Received();
  // Messages it does not know are passed by; a WM_QUIT from outside does
  // not end a helper that serves: it still takes the next message in order.
  const std::size_t before = SessionClosings();
  auto& helper = Launch({"run", "userExt_1_last"});
  ASSERT_TRUE(Serving(helper, "userExt_1_last"));
  EXPECT_EQ(Post(0x400), "");
  EXPECT_EQ(Post(0x12), "");
  EXPECT_EQ(Post(16), "");
  EXPECT_EQ(ExitOf(helper.Wait()), 0);
  EXPECT_EQ(SessionClosings() - before, 1u);
}

// A helper killed while it downloaded into the TEMP folder left its lock and
// temporary files there: the next helper of the user removes them when it
// starts, before any download of the same name.
TEST_F(TessmireTest, AStartingHelperRemovesTheFilesOfAKilledDownload) {
  StartDaemon();
  auto& first = Launch({"run", "userExt_1_first"});
  ASSERT_TRUE(Serving(first, "userExt_1_first")) << LogText();
  first.Signal(SIGKILL);
  first.Wait();
  fs::remove(rt_ + "/" + kWindowSocket);
  // The TEMP folder lies beside the helper's other internal folders.
  std::string temp;
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/data")) {
    if (entry.is_directory() && entry.path().filename() == "InternalData") temp = entry.path().string() + "/Temp";
  }
  ASSERT_FALSE(temp.empty()) << "no internal data folder under " << root_ << "/data";
  fs::create_directories(temp);
  for (const char* name : {"/m.zip.lock", "/m.zip.tmp", "/other.tmp"}) core_testing::WriteFile(temp + name, "x");
  auto& next = Launch({"run", "userExt_1_next"});
  ASSERT_TRUE(Serving(next, "userExt_1_next")) << LogText();
  EXPECT_FALSE(fs::exists(temp + "/m.zip.lock"));
  EXPECT_FALSE(fs::exists(temp + "/m.zip.tmp"));
  EXPECT_TRUE(fs::exists(temp + "/other.tmp"));
  EXPECT_NE(StopPipe("userExt_1_next").find("PASSED"), std::string::npos);
  EXPECT_EQ(ExitOf(next.Wait()), 0);
}

TEST_F(TessmireTest, ASecondHelperOfTheSameUserEndsWith168) {
  auto& first = Launch({"run", "userExt_2_1"});
  ASSERT_TRUE(Serving(first, "userExt_2_1")) << LogText();
  EXPECT_EQ(Run({"run", "userExt_2_2"}), 168);
  EXPECT_TRUE(Logged("[main] Failed to register Window class!"));
  EXPECT_FALSE(first.Ended());
  EXPECT_NE(StopPipe("userExt_2_1").find("PASSED"), std::string::npos);
  EXPECT_EQ(ExitOf(first.Wait()), 0);
}

// Without a runtime folder it can use (a session whose folder is gone, a
// folder that cannot be made) "run" ends with 162, and at its exit nothing
// of the start-up still runs: the hub's starter has ended (its last line is
// logged), so every run ends by its exit code, none by a signal.
TEST_F(TessmireTest, RunWithoutAUsableRuntimeFolderEndsWith162EveryTime) {
  core_testing::WriteFile(root_ + "/not-a-folder", "");
  const struct Case {
    const char* what;
    std::string runtimeFolder;
  } cases[] = {
      {"a runtime folder that cannot be made", root_ + "/not-a-folder/rt"},
      {"a runtime folder that is a file", root_ + "/not-a-folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int run = 0; run < 10; ++run) {
      ClearLogs();
      EXPECT_EQ(Run({"run", "userExt_162"}, {{"ZYLLD_RUNTIME_DIR", c.runtimeFolder}}), 162) << LogText();
      EXPECT_TRUE(Logged("[main] Failed to create shadow Window!")) << LogText();
      // The hub's starter had ended before the program did.
      EXPECT_TRUE(Logged("[main/startHub] ZYLCommunicationHub is not activated, so it did not start.")) << LogText();
    }
  }
}

// The handler of the browser's "vqlaunch://" links that the package ships.
TEST_F(TessmireTest, TheBindEntryRunsBindWithTheLink) {
  if (std::system("command -v desktop-file-validate gio update-desktop-database >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs desktop-file-utils and gio";
  }
  const std::string entry = std::string(TEST_SOURCE_DIR) + "/packaging/orvalon-bind.desktop";
  EXPECT_EQ(Output("desktop-file-validate " + Quote(entry) + " 2>&1; echo rc=$?"), "rc=0\n");
  const std::string entryText = core_testing::ReadFile(entry);
  EXPECT_NE(entryText.find("\nExec=/usr/lib/orvalon/Tessmire bind %u\n"), std::string::npos);
  EXPECT_NE(entryText.find("\nNoDisplay=true\n"), std::string::npos);
  // A throwaway data folder whose entry runs a recorder in Tessmire's place.
  const std::string applications = root_ + "/share/applications";
  fs::create_directories(applications);
  const std::string recorder = root_ + "/record.sh";
  core_testing::WriteFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + root_ + "/args.tmp' && mv '" + root_ +
                                        "/args.tmp' '" + root_ + "/args'\n");
  fs::permissions(recorder, fs::perms(0755));
  std::string copy = entryText;
  copy.replace(copy.find("/usr/lib/orvalon/Tessmire"), std::string("/usr/lib/orvalon/Tessmire").size(), recorder);
  core_testing::WriteFile(applications + "/orvalon-bind.desktop", copy);
  EXPECT_EQ(Output("update-desktop-database " + Quote(applications) + " 2>&1; echo rc=$?"), "rc=0\n");
  EXPECT_NE(core_testing::ReadFile(applications + "/mimeinfo.cache").find("x-scheme-handler/vqlaunch=orvalon-bind.desktop;"),
            std::string::npos);
  const std::string link = std::string("vqlaunch://") + kUuid + "/";
  EXPECT_EQ(Output("XDG_DATA_HOME=" + Quote(root_ + "/share") + " gio launch " +
                   Quote(applications + "/orvalon-bind.desktop") + " " + link + " 2>&1; echo rc=$?"),
            "rc=0\n");
  ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(root_ + "/args"); }));
  EXPECT_EQ(core_testing::ReadFile(root_ + "/args"), "bind\n" + link + "\n");
}

#ifdef ORVALON_TEST_HOOKS

TEST_F(TessmireTest, InTestModeCrashEndsInTheCrashReport) {
  EXPECT_EQ(Run({"crash", "ctx"}, {{"TVX_CONTEXT", "ctx"}}), -SIGSEGV);
  const std::string dump = root_ + "/LauncherData/Quorvane/Orvalon/InternalData/Dump/Tessmire.dmp";
  EXPECT_TRUE(Logged("Saved dump file to '" + dump + "'")) << LogText();
  EXPECT_EQ(core_testing::ReadFile(dump).rfind("!EX![Main] SE [EXCEPTION_ACCESS_VIOLATION] at address 0x", 0), 0u);
  EXPECT_TRUE(Logged("[main] imminent crash..."));
}

TEST_F(TessmireTest, InTestModeBindAnnouncesTheFixedSessionAndPipe) {
  // The daemon serves one global pipe in every mode.
  StartDaemon();
  auto& helper = Launch({"bind", kUuid, "ctx"}, {{"TVX_CONTEXT", "ctx"}});
  ASSERT_TRUE(Serving(helper, "foobarPIPE")) << LogText();
  EXPECT_EQ(Received(), "{\"msgType\": 1, \"payload\": {\"session\": {\"user_name\": \"foo\", \"session_id\": "
                        "\"1337\"}, \"uuid\": \"" + std::string(kUuid) + "\", \"pid\": \"" +
                        std::to_string(helper.Pid()) + "\", \"pipename\": \"foobarPIPE\"}}\n");
  EXPECT_NE(StopPipe("foobarPIPE").find("PASSED"), std::string::npos);
  EXPECT_EQ(ExitOf(helper.Wait()), 0) << LogText();
  EXPECT_TRUE(Logged("[main] TVX MODE! config : "));
}

#else

TEST_F(TessmireTest, WithoutTheTestSeamsThereIsNoTestMode) {
  EXPECT_EQ(Run({"crash", "ctx"}, {{"TVX_CONTEXT", "ctx"}}), 14);
  EXPECT_FALSE(Logged("TVX MODE"));
}

#endif

}  // namespace
