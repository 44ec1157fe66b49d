#include "systray/tray_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/environment.h"
#include "platform/service_test_support.h"
#include "platform/process_test_support.h"
#include "platform/window_message.h"
#include "systray/tray_test_fakes.h"

namespace systray {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

// The entry owns its icon and spinner; these hand every call on to the
// fixture's fakes, which outlive it.
class IconForward : public ITrayIcon {
 public:
  explicit IconForward(testing::FakeTrayIcon& fake) : fake_(fake) {}
  void AddOrModifyIcon(bool add) override { fake_.AddOrModifyIcon(add); }
  void RemoveTrayIcon() override { fake_.RemoveTrayIcon(); }
  void ShowBalloon(const std::string& text) override { fake_.ShowBalloon(text); }
  void ShowContextMenu() override { fake_.ShowContextMenu(); }
  void CopyPortNumber() override { fake_.CopyPortNumber(); }
  void OpenPlatform() override { fake_.OpenPlatform(); }
  int OpenOptions(bool wait) override { return fake_.OpenOptions(wait); }
  void CloseOptions() override { fake_.CloseOptions(); }

 private:
  testing::FakeTrayIcon& fake_;
};

class SpinnerForward : public ISpinnerWindow {
 public:
  explicit SpinnerForward(testing::FakeSpinnerWindow& fake) : fake_(fake) {}
  void Show() override { fake_.Show(); }
  void Hide() override { fake_.Hide(); }
  void DrawProgress(int value) override { fake_.DrawProgress(value); }
  void DrawAnimationFrame(int index) override { fake_.DrawAnimationFrame(index); }

 private:
  testing::FakeSpinnerWindow& fake_;
};

// The entry with a fake display, icon and spinner, in a runtime folder of
// its own.
class TrayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lumivane-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", runtime_);
  }
  void TearDown() override {
    platform::SetEnvironmentVariable("ZYLLD_RUNTIME_DIR", "");
    fs::remove_all(runtime_);
  }

  TrayParts Parts(bool display = true) {
    TrayParts parts;
    parts.openDisplay = [display] { return display; };
    parts.makeSpinner = [this] {
      spinner_ = &spinnerFake_;
      return std::make_unique<SpinnerForward>(spinnerFake_);
    };
    parts.makeIcon = [this](ITrayHost&) {
      icon_ = &iconFake_;
      return std::make_unique<IconForward>(iconFake_);
    };
    return parts;
  }

  std::string runtime_;
  testing::FakeTrayIcon iconFake_;
  testing::FakeSpinnerWindow spinnerFake_;
  testing::FakeTrayIcon* icon_ = nullptr;
  testing::FakeSpinnerWindow* spinner_ = nullptr;
};

TEST_F(TrayProgramTest, OptionsEndsWithTheOptionsWindowsResultWithoutALoop) {
  iconFake_.optionsResult = 7;
  TrayParts parts = Parts();
  parts.watchSession = [](TrayMessageLoop& loop) { loop.Post(kWmTraySpinnerStart, 0, 0); };
  EXPECT_EQ(WinMain({"--options"}, parts), 7);
  ASSERT_NE(icon_, nullptr);
  EXPECT_EQ(icon_->calls, (Calls{"modify", "options:wait"}));
  // Nothing was dispatched: the start posted before the arguments never ran.
  EXPECT_TRUE(spinner_->calls.empty());
}

TEST_F(TrayProgramTest, WithoutADisplayItEndsWithOneAndTakesNoName) {
  EXPECT_EQ(WinMain({}, Parts(false)), 1);
  EXPECT_EQ(icon_, nullptr);
  EXPECT_FALSE(fs::exists(runtime_ + "/" + kTrayMutexName));
}

// A second instance in the session ends with 1 and says why, as the start
// without a display does; the first instance's name stays its own.
TEST_F(TrayProgramTest, ASecondInstanceEndsWithOneAndSaysWhy) {
  // The first instance is another process (the name's lock belongs to a
  // process): a Python stand-in that locks the name's file as the holder
  // does and keeps it until it is killed.
  const std::string name = runtime_ + "/" + kTrayMutexName;
  const std::string ready = runtime_ + "/ready";
  platform::testing::StartedProgram first(
      {"/usr/bin/python3", "-c",
       "import fcntl, sys, time\nf = open(sys.argv[1], 'a')\nfcntl.lockf(f, fcntl.LOCK_EX)\n"
       "open(sys.argv[2], 'w').close()\ntime.sleep(600)\n",
       name, ready},
      {}, runtime_ + "/first.out", runtime_ + "/first.out");
  ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(ready) || first.Ended(); }));
  ASSERT_TRUE(fs::exists(ready));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(WinMain({}, Parts()), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Lumivane: another instance already runs in this session\n");
  EXPECT_EQ(icon_, nullptr);
  EXPECT_TRUE(fs::exists(name));
  first.Signal(SIGKILL);
  first.Wait();
}

// Posts from another process arrive through the class's socket: the status
// messages and WM_CLOSE act, the icon's and the menu's messages are dropped.
TEST_F(TrayProgramTest, PostsFromOutsideDriveTheWindowAndCloseEndsItWithZero) {
  std::thread sender([] {
    const std::string socket = platform::WindowSocketPath(kTrayWindowClass);
    platform::testing::Eventually([&] { return fs::exists(socket); });
    for (const platform::WindowMessage& m : {platform::WindowMessage{273, 1005, 0}, platform::WindowMessage{1025, 0, 514},
                                             platform::WindowMessage{273, 1003, 0}, platform::WindowMessage{1035, 0, 0},
                                             platform::WindowMessage{1034, 0, 63}, platform::WindowMessage{16, 0, 0}}) {
      EXPECT_FALSE(platform::PostWindowMessage(socket, m));
    }
  });
  const int code = WinMain({}, Parts());
  sender.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(icon_->calls, (Calls{"modify", "balloon:Launching selected App.\nPlease wait...", "remove", "close-options"}));
  EXPECT_EQ(spinner_->calls, (Calls{"progress:63", "show"}));
}

TEST_F(TrayProgramTest, SpinnerUsesItsOwnClassAndStartsTheAnimation) {
  std::thread sender([] {
    const std::string socket = platform::WindowSocketPath(kSpinnerWindowClass);
    platform::testing::Eventually([&] { return fs::exists(socket); });
    EXPECT_FALSE(platform::PostWindowMessage(socket, {16, 0, 0}));
  });
  EXPECT_EQ(WinMain({"--spinner"}, Parts()), 0);
  sender.join();
  ASSERT_FALSE(spinner_->frames.empty());
  EXPECT_EQ(spinner_->frames.front(), 0);
}

// The real program, started without a display as the daemon's tests start
// it beside the daemon: it must end at once.
TEST(LumivaneProgram, WithoutADisplayItEndsWithOneAtOnce) {
  char pattern[] = "/tmp/lumivane-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string runtime = pattern;
  platform::StartRequest request;
  request.argv = {LUMIVANE_BINARY};
  request.environment = std::vector<std::string>{"ZYLLD_RUNTIME_DIR=" + runtime, "PATH=/usr/bin:/bin"};
  platform::StartedProcess started;
  ASSERT_FALSE(platform::StartProcess(request, started));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::testing::ExitCodeOf(started.handle), 1u);
  // It waits for nothing; the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_TRUE(fs::is_empty(runtime));
  fs::remove_all(runtime);
}

}  // namespace
}  // namespace systray
