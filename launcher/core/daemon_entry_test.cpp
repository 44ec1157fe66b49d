// Tests that start the real daemon program, as an administrator or the
// service manager would, each in a private folder tree: <root>/bin holds the
// program with its "data.dir" and restricted "launcher.conf", <root>/data is
// the data base, <root>/rt the runtime folder.
#include "launcher/core/daemon_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "launcher/core/core_test_support.h"
#include "platform/crash.h"
#include "platform/free_port_test_support.h"
#include "platform/program_link_test_support.h"
#include "platform/service_test_support.h"
#include "platform/temp_dir.h"
#include "platform/user.h"
#include "platform/user_test_support.h"

namespace {

namespace fs = std::filesystem;
using core_testing::ReadFile;
using core_testing::WriteFile;
using platform::testing::NotifyListener;
using platform::testing::StartedProgram;

class DaemonProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::MakePrivateTemporaryFolder("orvalon", root_));
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    fs::create_directories(bin_);
    fs::create_directories(root_ + "/rt");
    platform::testing::LinkOrCopyProgram(ORVALON_BINARY, bin_ + "/Orvalon");
    WriteFile(bin_ + "/data.dir", data_ + "\n");
    WriteFile(bin_ + "/server.port.http", platform::testing::FreePortFileText());
    Configure("TEST_MODE=raw\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The restricted configuration beside the program; the log level shows
  // the start-up's internal steps.
  void Configure(const std::string& lines) { WriteFile(bin_ + "/launcher.conf", "LOGLEVEL=internal\n" + lines); }

  std::string MainData() const { return data_ + "/Quorvane/Orvalon"; }

  std::unique_ptr<StartedProgram> Start(std::map<std::string, std::string> environment = {},
                                        std::vector<std::string> prefix = {}) {
    environment.emplace("ZYLLD_RUNTIME_DIR", root_ + "/rt");
    environment.emplace("NOTIFY_SOCKET", "");
    environment.emplace("ZYLLD_DEBUG", "");
    environment.emplace("TVX_LAUNCHER_SECU_HOLD", "");
    prefix.push_back(bin_ + "/Orvalon");
    return std::make_unique<StartedProgram>(prefix, environment, root_ + "/stdout", root_ + "/stderr");
  }

  std::string LogText() const { return core_testing::DaemonLogText(MainData()); }

  // Waits until the log shows `text`; false when the program ended first.
  // The bound only keeps a broken run from hanging the suite.
  bool WaitForLog(StartedProgram& program, const std::string& text) {
    for (int i = 0; i < 12000; ++i) {
      if (LogText().find(text) != std::string::npos) return true;
      if (program.Ended()) return LogText().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
      size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
      at = found + line.size();
    }
  }

  static int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

  std::string root_;
  std::string bin_;
  std::string data_;
};

const char* kServerRuns = "[ZYLInsHttpServerWin::DoReceiveRequests] Waiting for request...";

TEST_F(DaemonProgramTest, ConsoleRunStartsAndStopsCleanlyOnSigtermAndCtrlC) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalNumber);
    fs::remove_all(MainData() + "/logs");
    auto program = Start();
    ASSERT_TRUE(WaitForLog(*program, kServerRuns)) << ReadFile(root_ + "/stdout") << ReadFile(root_ + "/stderr");
    program->Signal(signalNumber);
    EXPECT_EQ(ExitCode(program->Wait()), 0) << ReadFile(root_ + "/stderr");
    ExpectInOrder(LogText(), {
                                 "[LauncherCore::Initialize] FileAndFoldersManager successfully initialized",
                                 "[LauncherCore::Initialize] Config successfully initialized \"" + MainData() +
                                     "/launcher.conf\"",
                                 "[Logger::Init] Logger name: [Orvalon_service]",
                                 "[MAIN] Starting daemon's main!",
                                 "[LauncherCore::Run] Starting Launcher's Core.",
                                 kServerRuns,
                                 "[ZYLInsHttpServer::Stop] HTTP server stopping...",
                                 "[LauncherCore::Run] HTTP Server terminated! Shutting down service...",
                                 "[LauncherCore::Run] All UserExtentions stopped!",
                                 "[LauncherCore::Run] SharedData thread stopped!",
                                 "[MAIN] Execution finished!",
                             });
  }
}

// Lines reach the log file in batches; a clean stop writes every one of
// them, and the crash handler writes those logged before a fault ahead of
// its report.
TEST_F(DaemonProgramTest, BufferedLinesReachTheFileAtAStopAndAtACrash) {
  auto program = Start();
  ASSERT_TRUE(WaitForLog(*program, kServerRuns)) << ReadFile(root_ + "/stderr");
  const std::string port = ReadFile(bin_ + "/server.port.http").substr(0, 5);
  const std::string curl = "curl -s -o /dev/null -X POST -d '' 'http://127.0.0.1:" + port +
                           "/getVersion?marker=buffered-line-check'";
  ASSERT_EQ(std::system(curl.c_str()), 0);
  program->Signal(SIGTERM);
  EXPECT_EQ(ExitCode(program->Wait()), 0) << ReadFile(root_ + "/stderr");
  const std::string log = LogText();
  const std::size_t marker = log.find("buffered-line-check");
  ASSERT_NE(marker, std::string::npos) << log;
  EXPECT_LT(marker, log.find("[ZYLInsHttpServer::Stop] HTTP server stopping..."));
  ExpectInOrder(log, {"buffered-line-check", "[LauncherCore::Run] SharedData thread stopped!",
                      "[MAIN] Execution finished!"});
  // Every timed line follows the one before it.
  std::string previous;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("<", 0) != 0) continue;
    const std::string stamp = line.substr(0, line.find('>'));
    EXPECT_LE(previous, stamp) << line;
    previous = stamp;
  }

  fs::remove_all(MainData() + "/logs");
  Configure("TEST_MODE=crash\n");
  auto crashed = Start();
  crashed->Wait();
  ExpectInOrder(LogText(), {"[Logger::Init] Logger name: [Orvalon_service]", "[MAIN] Starting daemon's main!",
                            "}{ERR}:!EX![Main] SE [EXCEPTION_ACCESS_VIOLATION]"});
}

TEST_F(DaemonProgramTest, StartEmptiesTheStrongboxAndTheTemporaryFolder) {
  fs::create_directories(bin_ + "/DataSafe/1700000000");
  WriteFile(bin_ + "/DataSafe/1700000000/old.zip", "old");
  fs::create_directories(MainData() + "/InternalData/Temp/tree");
  WriteFile(MainData() + "/InternalData/Temp/tree/file", "x");
  WriteFile(MainData() + "/InternalData/Temp/file", "x");
  auto program = Start();
  ASSERT_TRUE(WaitForLog(*program, kServerRuns));
  program->Signal(SIGTERM);
  EXPECT_EQ(ExitCode(program->Wait()), 0);
  EXPECT_TRUE(fs::is_directory(bin_ + "/DataSafe"));
  EXPECT_TRUE(fs::is_empty(bin_ + "/DataSafe"));
  EXPECT_TRUE(fs::is_empty(MainData() + "/InternalData/Temp"));
  EXPECT_EQ(LogText().find("[MAIN] We are inside a self-update process!"), std::string::npos);
}

TEST_F(DaemonProgramTest, StrongboxIsKeptWhileTheSelfUpdateMarkerIsHeld) {
  fs::create_directories(bin_ + "/DataSafe/1700000000");
  WriteFile(bin_ + "/DataSafe/1700000000/update.pkg", "package");
  // Another process holds the marker, as the per-user helper does during an
  // update.
  std::string marker = root_ + "/rt/Orvalon_UPDATE_MUTEX";
  std::string ready = root_ + "/marker-held";
  StartedProgram holder({"python3", "-c",
                         "import fcntl,sys,time\n"
                         "f=open(sys.argv[1],'a')\n"
                         "fcntl.lockf(f,fcntl.LOCK_EX)\n"
                         "open(sys.argv[2],'w').close()\n"
                         "time.sleep(600)\n",
                         marker, ready},
                        {}, root_ + "/holder.out", root_ + "/holder.err");
  for (int i = 0; i < 12000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready)) << ReadFile(root_ + "/holder.err");

  auto program = Start();
  ASSERT_TRUE(WaitForLog(*program, kServerRuns));
  program->Signal(SIGTERM);
  EXPECT_EQ(ExitCode(program->Wait()), 0);
  EXPECT_TRUE(fs::exists(bin_ + "/DataSafe/1700000000/update.pkg"));
  EXPECT_NE(LogText().find("[MAIN] We are inside a self-update process!"), std::string::npos);
}

TEST_F(DaemonProgramTest, CrashModeLeavesTheReportAndTheDump) {
  Configure("TEST_MODE=crash\n");
  auto program = Start();
  int status = program->Wait();
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, SIGSEGV);

  std::string dumpPath = MainData() + "/InternalData/Dump/Orvalon.dmp";
  std::string errors = ReadFile(root_ + "/stderr");
  EXPECT_NE(errors.find("Saved dump file to '" + dumpPath + "'"), std::string::npos) << errors;
  std::string report = "!EX![Main] SE [EXCEPTION_ACCESS_VIOLATION] at address 0x";
  std::string log = LogText();
  EXPECT_NE(log.find("}{ERR}:" + report), std::string::npos) << log;
  EXPECT_NE(log.find(" loaded at base address 0x"), std::string::npos);
  EXPECT_NE(log.find("Invalid operation: write at address 0x0\n"), std::string::npos) << log;
  std::string dump = ReadFile(dumpPath);
  EXPECT_EQ(dump.rfind(report, 0), 0u) << dump.substr(0, 300);
  EXPECT_NE(dump.find("\nBacktrace:\n"), std::string::npos);
  EXPECT_NE(dump.find("\nMemory map (/proc/self/maps):\n"), std::string::npos);
}

TEST_F(DaemonProgramTest, ExitCodesOfTheFailedStarts) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    const char* dataDir;
    int exitCode;
    std::vector<std::string> shown;
  } cases[] = {
      {"debug delay without digits", {{"ZYLLD_DEBUG", "abc"}}, nullptr, 13,
       {"!EXP!{MAIN} Exception thrown: stoi", "[MAIN] Execution finished!"}},
      {"broken data.dir", {}, "one\ntwo\n", 17,
       {"[LauncherCore::Initialize] FileAndFoldersManager init failed!", "[MAIN] Failed to init MetaObject!",
        "[MAIN] Execution finished!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.dataDir) WriteFile(bin_ + "/data.dir", c.dataDir);
    auto program = Start(c.environment);
    EXPECT_EQ(ExitCode(program->Wait()), c.exitCode);
    ExpectInOrder(ReadFile(root_ + "/stdout"), c.shown);
  }
}

// A root daemon writes nothing under a data folder that another account
// owns: the start ends as for any data folder that cannot be used.
TEST_F(DaemonProgramTest, ARootDaemonRefusesADataFolderOfAnotherAccount) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  fs::create_directory(data_);
  ASSERT_EQ(::chown(data_.c_str(), account->uid, account->gid), 0);
  auto program = Start();
  const bool served = WaitForLog(*program, kServerRuns);
  if (served) program->Signal(SIGTERM);
  EXPECT_FALSE(served);
  EXPECT_EQ(ExitCode(program->Wait()), 17);
  ExpectInOrder(ReadFile(root_ + "/stdout"), {"[LauncherCore::Initialize] FileAndFoldersManager init failed!",
                                             "[MAIN] Execution finished!"});
  EXPECT_TRUE(fs::is_empty(data_));
  // Given back to root, the same folder serves.
  ASSERT_EQ(::chown(data_.c_str(), 0, 0), 0);
  program = Start();
  EXPECT_TRUE(WaitForLog(*program, kServerRuns)) << LogText();
  program->Signal(SIGTERM);
  EXPECT_EQ(ExitCode(program->Wait()), 0);
}

TEST_F(DaemonProgramTest, DebugDelayWithTrailingLettersSleepsAndStarts) {
  auto program = Start({{"ZYLLD_DEBUG", "25ms"}});
  ASSERT_TRUE(WaitForLog(*program, kServerRuns));
  program->Signal(SIGTERM);
  EXPECT_EQ(ExitCode(program->Wait()), 0);
  EXPECT_NE(LogText().find("[MAIN] Sleeping for 25ms ms"), std::string::npos);
}

TEST_F(DaemonProgramTest, WaitForDebugWaitsForAKeyOnTheConsole) {
  Configure("TEST_MODE=raw\nWAIT_FOR_DEBUG\n");
  auto program = Start();  // standard input is at its end: no key will come
  ASSERT_TRUE(WaitForLog(*program, kServerRuns));
  program->Signal(SIGTERM);
  EXPECT_EQ(ExitCode(program->Wait()), 0);
  ExpectInOrder(LogText(), {"[MAIN] Starting daemon's main!", "[MAIN] Waiting for debug!", kServerRuns});
}

TEST_F(DaemonProgramTest, ServiceModeOutsideTheServiceManagerFails) {
  Configure("TEST_MODE=RAW\n");  // another case is not the console mode
  auto program = Start();
  EXPECT_EQ(ExitCode(program->Wait()), 10);
  ExpectInOrder(LogText(), {"[ServiceWrapper::Run] StartServiceCtrlDispatcher failed! (winerr [1063]",
                            "[MAIN] Failed to run the daemon!", "[MAIN] Execution finished!"});
}

TEST_F(DaemonProgramTest, ServiceModeTellsTheServiceManagerItsStates) {
  Configure("");
  NotifyListener listener;
  ASSERT_TRUE(listener.Bound());
  auto program = Start({{"NOTIFY_SOCKET", listener.Path()}});
  EXPECT_EQ(listener.Receive(), "STATUS=Starting");
  EXPECT_EQ(listener.Receive(), "READY=1\nSTATUS=Running");
  ASSERT_TRUE(WaitForLog(*program, kServerRuns));
  program->Signal(SIGTERM);
  EXPECT_EQ(listener.Receive(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(ExitCode(program->Wait()), 0) << ReadFile(root_ + "/stderr");
  ExpectInOrder(LogText(), {"[MAIN] Test mode not activated!", "[ServiceWrapper::Run] Starting service.",
                            "[ServiceWrapper::ServiceCtrlHandler] STOP ORDER RECEIVED",
                            "[LauncherCore::Run] HTTP Server terminated! Shutting down service...",
                            "[ServiceWrapper::ServiceCtrlHandler] STOP handling successful!",
                            "[ServiceWrapper::Run] The service is closed!", "[MAIN] Execution finished!"});
}

// A stop at any moment of the service's start ends the daemon with 0 at
// once: many runs of the daemon as systemd would start it, each stopped
// (SIGTERM) as soon as it reports "starting", or as soon as it reports
// READY. The runs go several at a time, each in a tree of its own.
TEST_F(DaemonProgramTest, AStopWhileStartingOrJustReadyEndsWithZeroAtOnce) {
  Configure("");
  // Each run costs a start of the program (most of it the sanitizers' own):
  // 20 of each kind by default; ORVALON_STOP_RUNS asks for more.
  const char* asked = std::getenv("ORVALON_STOP_RUNS");
  const int kRunsEach = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 20;
  constexpr int kAtOnce = 8;
  struct Outcome {
    int exitCode = -1;
    double seconds = 0;
    std::string what;
  };
  std::vector<Outcome> outcomes(2 * kRunsEach);
  std::mutex forkMutex;  // one program started at a time
  auto runOne = [&](int index) {
    Outcome& outcome = outcomes[index];
    const bool onReady = index % 2 == 1;
    const std::string tree = root_ + "/run" + std::to_string(index);
    fs::create_directories(tree + "/rt");
    fs::create_directories(tree + "/bin");
    platform::testing::LinkOrCopyProgram(bin_ + "/Orvalon", tree + "/bin/Orvalon");
    WriteFile(tree + "/bin/data.dir", tree + "/data\n");
    WriteFile(tree + "/bin/launcher.conf", ReadFile(bin_ + "/launcher.conf"));
    // A port of its own: the runs go at once, and a run without a port ends
    // its server at once (exit 10) instead of waiting for the stop.
    WriteFile(tree + "/bin/server.port.http", platform::testing::FreePortFileText());
    NotifyListener listener;
    if (!listener.Bound()) return;
    std::map<std::string, std::string> environment{{"ZYLLD_RUNTIME_DIR", tree + "/rt"},
                                                   {"NOTIFY_SOCKET", listener.Path()},
                                                   {"ZYLLD_DEBUG", ""},
                                                   {"TVX_LAUNCHER_SECU_HOLD", ""},
                                                   // The leak check at exit (which the other tests of the
                                                   // program keep) would double each run's time.
                                                   {"ASAN_OPTIONS", "detect_leaks=0"}};
    std::unique_lock<std::mutex> forking(forkMutex);
    StartedProgram program({tree + "/bin/Orvalon"}, environment, tree + "/stdout", tree + "/stderr");
    forking.unlock();
    std::string report = listener.Receive();
    if (onReady && report == "STATUS=Starting") report = listener.Receive();
    outcome.what = report;
    const auto signalled = std::chrono::steady_clock::now();
    program.Signal(SIGTERM);
    outcome.exitCode = ExitCode(program.Wait());
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    const std::string log = core_testing::DaemonLogText(tree + "/data/Quorvane/Orvalon");
    if (log.find("[PipeClient::Open]") != std::string::npos) outcome.what += "\nwaited for a pipe:\n" + log;
    if (outcome.exitCode != 0) outcome.what += "\n" + ReadFile(tree + "/stderr");
  };
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kAtOnce; ++w) {
    workers.emplace_back([&] {
      for (int index; (index = next++) < 2 * kRunsEach;) runOne(index);
    });
  }
  for (auto& worker : workers) worker.join();
  double slowest = 0;
  for (int index = 0; index < 2 * kRunsEach; ++index) {
    const Outcome& outcome = outcomes[index];
    EXPECT_EQ(outcome.exitCode, 0) << "run " << index << " stopped on: " << outcome.what;
    EXPECT_EQ(outcome.what.find("waited for a pipe"), std::string::npos) << outcome.what;
    slowest = std::max(slowest, outcome.seconds);
  }
  // Not a timing measurement (the machine may be loaded): a stop that waits
  // for retries or never wakes the run takes 15 s or for ever.
  EXPECT_LT(slowest, 10.0);
  RecordProperty("slowest_stop_ms", static_cast<int>(slowest * 1000));
  std::printf("slowest stop of %d runs: %.3f s\n", 2 * kRunsEach, slowest);
}

// Whether process `pid` catches signal `number` (its "SigCgt" mask).
bool Catches(int pid, int number) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
  }
  return false;
}

// A stop sent at any moment of the start ends it in order with exit 0, in the
// console mode and as a service. The moments count from the start of the
// daemon's main function (its crash handler catches SIGTRAP from then on):
// before it the dynamic loader and, in the test build, the sanitizers' own
// start run, which no code of the program can shield.
TEST_F(DaemonProgramTest, AnEarlyStopEndsTheStartInOrder) {
  for (const bool service : {false, true}) {
    Configure(service ? "" : "TEST_MODE=raw\n");
    for (const int delayMs : {0, 10, 30, 50, 100}) {
      SCOPED_TRACE(std::string(service ? "service" : "console") + " at " + std::to_string(delayMs) + " ms");
      NotifyListener listener;
      ASSERT_TRUE(listener.Bound());
      auto started = Start({{"NOTIFY_SOCKET", service ? listener.Path() : ""}, {"ASAN_OPTIONS", "detect_leaks=0"}});
      for (int i = 0; i < 1000000 && !Catches(started->Pid(), SIGTRAP) && !started->Ended(); ++i) {
        std::this_thread::yield();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      started->Signal(SIGTERM);
      const int status = started->Wait();
      EXPECT_EQ(ExitCode(status), 0) << "status " << status << "\n" << ReadFile(root_ + "/stderr");
    }
  }
}

// Without its tray block the daemon cannot run: it says so and ends with 12
// at once, without waiting for a listening loop that never needed waking.
TEST_F(DaemonProgramTest, AnUnopenableTrayBlockEndsTheRunAtOnce) {
  fs::create_directories(root_ + "/rt/VqLauncherSharedMemory");
  auto program = Start();
  EXPECT_EQ(ExitCode(program->Wait()), 12);
  ExpectInOrder(LogText(), {"[SharedData::StartSystrayCom] Failed to create the SharedMemory!",
                            "[LauncherCore::Run] Failed to start SystemTray's SharedData thread!",
                            "[SharedData::StopCom] The communication loop is stopped.",
                            "[MAIN] Failed to run the daemon in Ex mode!"});
  EXPECT_EQ(LogText().find("[PipeClient::Open]"), std::string::npos);
}

// The exit statuses with which the service ends, against its unit's rule: a
// missing port ends with 10, which the unit does not restart (a restart
// cannot write the port); another daemon (11) and a failed run (12) are
// restarted. Each case says why on standard error, which the service
// manager keeps in the journal, while the start-up's log lines stay off its
// standard output.
TEST_F(DaemonProgramTest, EachEndOfTheServiceHasItsStatusAndItsLineOnStandardError) {
  const std::string unit = ReadFile(std::string(TEST_SOURCE_DIR) + "/packaging/orvalon.service");
  std::string prevented;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("RestartPreventExitStatus=", 0) == 0) prevented = " " + line.substr(25) + " ";
  }
  ASSERT_FALSE(prevented.empty()) << unit;
  const auto restarted = [&](int code) { return prevented.find(" " + std::to_string(code) + " ") == std::string::npos; };

  Configure("");
  const std::string port = ReadFile(bin_ + "/server.port.http");
  const struct Case {
    const char* what;
    int exitCode;
    bool restarted;
    const char* line;
  } cases[] = {
      {"no port", 10, false, "[ZYLInsHttpServer] Failed to resolve a valid HTTP port!"},
      {"another daemon", 11, true, "[MAIN] Another daemon already runs"},
      {"a failure in the run", 12, true, "[MAIN] Failed to run the daemon! (exit status 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(MainData() + "/logs");
    fs::remove_all(root_ + "/rt");
    fs::create_directories(root_ + "/rt");
    WriteFile(bin_ + "/server.port.http", port);
    std::unique_ptr<StartedProgram> first;
    NotifyListener firstListener;
    if (std::string(c.what) == "no port") fs::remove(bin_ + "/server.port.http");
    if (std::string(c.what) == "another daemon") {
      first = Start({{"NOTIFY_SOCKET", firstListener.Path()}});
      ASSERT_TRUE(WaitForLog(*first, kServerRuns)) << ReadFile(root_ + "/stderr");
    }
    if (std::string(c.what) == "a failure in the run") fs::create_directories(root_ + "/rt/VqLauncherSharedMemory");
    NotifyListener listener;
    ASSERT_TRUE(listener.Bound());
    auto program = Start({{"NOTIFY_SOCKET", listener.Path()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    const int exitCode = ExitCode(program->Wait());
    const std::string err = ReadFile(root_ + "/stderr");
    EXPECT_EQ(exitCode, c.exitCode) << err;
    EXPECT_EQ(restarted(exitCode), c.restarted) << "RestartPreventExitStatus=" << prevented;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // Nothing of the start-up chatter: no line before the logger's start,
    // no log level, no folder.
    const std::string out = ReadFile(root_ + "/stdout");
    EXPECT_EQ(out.find("|#LNI#|"), std::string::npos) << out;
    EXPECT_EQ(out.find("Logger file log level"), std::string::npos) << out;
    EXPECT_EQ((out + err).find(MainData()), std::string::npos) << out << err;
    if (first) {
      EXPECT_FALSE(first->Ended());
      first->Signal(SIGTERM);
      EXPECT_EQ(ExitCode(first->Wait()), 0);
    }
  }
}

// A port that another program holds: the daemon runs on, as it would with
// the kernel's HTTP service, but it tells the service manager and standard
// error that it serves no URL instead of a plain "Running".
TEST_F(DaemonProgramTest, APortHeldByAnotherProgramIsNamedInTheServiceStatus) {
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(squatter, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  ASSERT_EQ(::getsockname(squatter, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  WriteFile(bin_ + "/server.port.http", port + "\n");
  Configure("");
  NotifyListener listener;
  ASSERT_TRUE(listener.Bound());
  auto program = Start({{"NOTIFY_SOCKET", listener.Path()}});
  std::string status;
  for (int i = 0; i < 10 && status.find("serves no URL") == std::string::npos; ++i) status = listener.Receive();
  EXPECT_EQ(status, "READY=1\nSTATUS=Running: serves no URL (http://127.0.0.1:" + port + "/ ERROR_ALREADY_EXISTS)");
  ASSERT_TRUE(WaitForLog(*program, kServerRuns));
  const std::string err = ReadFile(root_ + "/stderr");
  EXPECT_NE(err.find("[ZYLInsHttpServerWin::RunInt] The daemon serves no URL"), std::string::npos) << err;
  program->Signal(SIGTERM);
  EXPECT_EQ(ExitCode(program->Wait()), 0) << ReadFile(root_ + "/stderr");
  ::close(squatter);
}

TEST_F(DaemonProgramTest, ConsoleRunWorksForAnOrdinaryUser) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make a test account";
  // A copy of its own: the tree is handed to the account, and a link would
  // hand over the build's program too.
  fs::remove(bin_ + "/Orvalon");
  fs::copy_file(ORVALON_BINARY, bin_ + "/Orvalon");
  ASSERT_EQ(std::system(("chown -R " + user.Name() + " " + root_).c_str()), 0);
  auto program = Start({{"XDG_RUNTIME_DIR", ""}, {"HOME", user.Home()}},
                       {"setpriv", "--reuid=" + user.Name(), "--regid=" + user.Name(), "--init-groups"});
  ASSERT_TRUE(WaitForLog(*program, kServerRuns)) << ReadFile(root_ + "/stdout") << ReadFile(root_ + "/stderr");
  program->Signal(SIGTERM);
  EXPECT_EQ(ExitCode(program->Wait()), 0) << ReadFile(root_ + "/stderr");
  EXPECT_NE(LogText().find("[MAIN] Execution finished!"), std::string::npos);
  // Everything the daemon made belongs to the account.
  std::string owner = "test \"$(stat -c %U " + MainData() + "/logs/Orvalon_service)\" = " + user.Name();
  EXPECT_EQ(std::system(owner.c_str()), 0);
}

}  // namespace
