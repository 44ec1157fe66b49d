// The daemon with the real tray program: the daemon starts Lumivane through
// its helper, and a script's spinner reaches the tray's window. Needs a
// display: the gui test entry runs these tests under tools/gui-run.sh; the
// ordinary run skips them.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "launcher/functions/function_daemon_test_support.h"
#include "platform/process_test_support.h"
#include "platform/program_link_test_support.h"

namespace {

using function_test::WriteFile;
using function_test::WriteMode;
namespace fs = std::filesystem;

class TrayEndToEnd : public function_test::FunctionDaemonTest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (ctest -L gui)";
    FunctionDaemonTest::SetUp();
    platform::testing::LinkOrCopyProgram(LUMIVANE_BINARY, bin_ + "/Lumivane");
    // The tray's library lies beside it, as in the installed folder.
    platform::testing::LinkOrCopyProgram(fs::path(LUMIVANE_BINARY).parent_path() / "libLumivane.so", bin_ + "/libLumivane.so");
    // The helper is started with a clean environment: it and the programs it
    // starts get the display and the runtime folder from here.
    std::string env = "ZYLLD_RUNTIME_DIR=" + root_ + "/rt\nNO_AT_BRIDGE=1\nDISPLAY=" + std::getenv("DISPLAY") + "\n";
    if (const char* xauthority = std::getenv("XAUTHORITY")) env += std::string("XAUTHORITY=") + xauthority + "\n";
    WriteFile(bin_ + "/fake_helper.env", env);
    fs::create_directories(bin_ + "/CustomerScripts");
  }
  void TearDown() override {
    // The trays the daemon started are ours to end, by their ids.
    for (const std::string& pid : TrayPids()) ::kill(std::stoi(pid), SIGTERM);
    FunctionDaemonTest::TearDown();
  }

  std::vector<std::string> TrayPids() const {
    std::istringstream out(http_test::Output("pgrep -x -f '" + bin_ + "/Lumivane'"));
    std::vector<std::string> pids;
    for (std::string pid; out >> pid;) pids.push_back(pid);
    return pids;
  }
  static std::string VisibleWindow(const std::string& pid) {
    std::string id = http_test::Output("xdotool search --all --onlyvisible --pid " + pid +
                                       " --name '^Vantorix Launcher$' 2>/dev/null");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  // The pixels of the middle of the screen, where the window stands.
  static std::string MiddleOfTheScreen() {
    return http_test::Output("import -window root -crop 240x325+520+349 rgb:- | sha256sum");
  }
};

// A function whose gate starts the tray (uninstall: the tray starts before
// the worker finds that no installation is named).
TEST_F(TrayEndToEnd, WithoutATrayTheDaemonStartsItThroughItsHelper) {
  Start();
  ASSERT_TRUE(TrayPids().empty());
  const function_test::Answer answer = Call("uninstall", "{}");
  EXPECT_NE(answer.code, -1) << answer.raw << LogText();
  EXPECT_TRUE(platform::testing::Eventually([&] { return TrayPids().size() == 1; })) << LogText();
  // It listens on the tray's class in the daemon's runtime folder.
  EXPECT_TRUE(platform::testing::Eventually([&] { return fs::exists(root_ + "/rt/VqLauncherTray.window"); }));
}

TEST_F(TrayEndToEnd, AScriptsSpinnerAnimatesTheRunningTrayUntilTheScriptEnds) {
  // The script runs until the test has looked at the spinner (or a minute
  // passed): on a loaded machine a fixed run time may end before two frames
  // were drawn and captured.
  const std::string release = root_ + "/release-the-script";
  WriteMode(bin_ + "/CustomerScripts/slow.sh",
            "#!/bin/sh\ni=0\nwhile [ ! -e '" + release + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n",
            fs::perms(0755));
  platform::testing::StartedProgram tray({bin_ + "/Lumivane"}, {{"ZYLLD_RUNTIME_DIR", root_ + "/rt"}},
                                         root_ + "/tray.out", root_ + "/tray.err");
  ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(root_ + "/rt/VqLauncherTray.window"); }));
  const std::string pid = std::to_string(tray.Pid());
  Start();

  function_test::Answer answer;
  std::thread call([&] { answer = Call("runScript", "{\"name\": \"slow.sh\"}"); });
  const bool shown = platform::testing::Eventually([&] { return !VisibleWindow(pid).empty(); });
  // The next frame comes after the animation's timer, which a loaded machine
  // may delay well past one period: wait for a frame that differs.
  bool moved = false;
  if (shown) {
    const std::string first = MiddleOfTheScreen();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!moved && std::chrono::steady_clock::now() < deadline) moved = MiddleOfTheScreen() != first;
    // Still shown: the change was the animation, not the spinner going away.
    EXPECT_FALSE(VisibleWindow(pid).empty()) << "the spinner went before its script ended";
  }
  WriteMode(release, "", fs::perms(0644));
  call.join();
  EXPECT_EQ(answer.code, 0) << answer.raw << LogText();
  ASSERT_TRUE(shown) << LogText();
  EXPECT_TRUE(moved) << "the animation did not move";
  EXPECT_TRUE(platform::testing::Eventually([&] { return VisibleWindow(pid).empty(); }));
  // The daemon's own start of the tray ended at once: one tray runs.
  EXPECT_TRUE(platform::testing::Eventually([&] { return TrayPids() == std::vector<std::string>{pid}; }));
}

}  // namespace
