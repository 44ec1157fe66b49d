/*
 * Runs the window procedure on a real message loop while fakes stand in for the icon and the
 * spinner, then compares the calls they recorded. Most tests post a message and turn the default
 * GLib context until it has nothing left to dispatch; those that need real timer ticks turn it
 * until a condition holds. A few call the procedure directly, to see its result or to keep the
 * timer out of the way. Message numbers are mostly written out as literals, so a changed constant
 * in the header fails here.
 */
#include "systray/tray_window.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "systray/tray_message_loop.h"
#include "systray/tray_test_fakes.h"

namespace systray {
namespace {

using Calls = std::vector<std::string>;

// The window procedure on the real message loop, with a fake icon and spinner.
class TrayWindowTest : public ::testing::Test {
 protected:
  TrayWindowTest() {
    // The loop calls back into this fixture, so the lambda holds `this`; window_ is already built
    // when the constructor body runs.
    loop_.SetWindowProcedure([this](std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
      return TrayWndProc(window_, message, wParam, lParam);
    });
  }

  // Turns the loop until `done` holds, at most 20 s.
  bool TurnUntil(const std::function<bool()>& done) {
    // A steady clock keeps the limit right even when the system time is changed during the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The iteration does not block, so the deadline is checked even when no event comes; the 1
      // ms sleep keeps an idle wait from spinning.
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
  }

  // Posts a message and turns the loop until the FIFO is empty.
  void Deliver(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
    loop_.Post(message, wParam, lParam);
    // One iteration may not dispatch everything, and a handler may post again, so this goes on
    // until an iteration finds nothing to do.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  testing::FakeTrayIcon icon_;
  testing::FakeSpinnerWindow spinner_;
  TrayMessageLoop loop_;
  // Declared last because it holds references to the three members above it.
  TrayWindowState window_{icon_, spinner_, loop_};
};

// One message with the exact calls it must cause on each fake; an empty list means that the fake
// must not be touched.
struct TableCase {
  std::uint32_t message;
  std::uint64_t wParam;
  std::int64_t lParam;
  Calls icon;
  Calls spinner;
};

TEST_F(TrayWindowTest, EachMessageOfTheTableDoesItsAction) {
  const std::string updateFailed = "Vantorix Launcher update failed with return code ";
  // The large values check that only the low word counts: 0x10000 + 50 draws 50, 70000 reads as
  // 4464 (70000 - 65536), and 0x50000 + 1005 is still command 1005.
  const TableCase cases[] = {
      {1034, 0, 0, {"balloon:Downloading necessary data to start the installation.\nPlease wait..."}, {}},
      {1034, 0, 50, {}, {"progress:50", "show"}},
      {1034, 0, 0x10000 + 50, {}, {"progress:50", "show"}},
      {1034, 0, 100, {}, {"progress:100", "show"}},
      {1034, 0, 101, {}, {"hide"}},
      {1035, 0, 0, {"balloon:Launching selected App.\nPlease wait..."}, {}},
      {1036, 0, 0, {"balloon:Launching installer.\nPlease wait..."}, {}},
      {1037, 0, 0, {"balloon:Vantorix Launcher successfully updated."}, {}},
      {1037, 1, 0, {"balloon:Failed to execute Vantorix Launcher update."}, {}},
      {1037, 2, 0, {"balloon:Vantorix Launcher update requires a system restart."}, {}},
      {1037, 3, 1603, {"balloon:" + updateFailed + "1603."}, {}},
      {1037, 3, 70000, {"balloon:" + updateFailed + "4464."}, {}},
      {1037, 4, 0, {}, {}},
      {1041, 0, 0, {"balloon:Launching custom script.\nPlease wait..."}, {}},
      {1042, 0, 0, {"balloon:Custom script has finished."}, {}},
      {273, 1002, 0, {"balloon:"}, {}},
      {273, 1004, 0, {"copy"}, {}},
      {273, 1005, 0, {"open"}, {}},
      {273, 1006, 0, {"options"}, {}},
      {273, 0x50000 + 1005, 0, {"open"}, {}},
      {273, 1007, 0, {}, {}},
      {1025, 0, 514, {"open"}, {}},
      {1025, 0, 517, {"menu"}, {}},
      {1025, 0, 123, {"menu"}, {}},
      {1025, 0, 512, {}, {}},
      {1026, 0, 0, {}, {}},
      {22, 0, 0, {}, {}},
  };
  for (const TableCase& c : cases) {
    icon_.calls.clear();
    spinner_.calls.clear();
    Deliver(c.message, c.wParam, c.lParam);
    EXPECT_EQ(icon_.calls, c.icon) << c.message << " " << c.wParam << " " << c.lParam;
    EXPECT_EQ(spinner_.calls, c.spinner) << c.message << " " << c.wParam << " " << c.lParam;
    // The exit command and the messages that end the window are left out of the table, so no row
    // may quit the loop.
    EXPECT_FALSE(loop_.QuitPosted()) << c.message;
  }
  EXPECT_EQ(TrayWndProc(window_, 17, 0, 0), 1);
}

TEST_F(TrayWindowTest, TheAnimationRunsFramesZeroToTwentyNineAndStopsWithItsTimer) {
  Deliver(1038, 0, 0);
  EXPECT_EQ(spinner_.calls, (Calls{"frame:0", "show"}));
  EXPECT_TRUE(loop_.TimerActive(kSpinnerTimerId));
  // 32 frames are enough to see the wrap: entry 29 is frame 29, entry 30 is frame 0 and entry 31
  // is frame 1.
  ASSERT_TRUE(TurnUntil([&] { return spinner_.frames.size() >= 32; }));
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(spinner_.frames[i], static_cast<int>(i % 30)) << i;

  Deliver(1040, 0, 0);
  EXPECT_EQ(spinner_.calls.back(), "hide");
  EXPECT_EQ(window_.frameIndex, -1);
  EXPECT_FALSE(loop_.TimerActive(kSpinnerTimerId));
  const std::size_t framesAtStop = spinner_.frames.size();
  // A tick or a frame that was queued before the stop shows nothing.
  Deliver(275, kSpinnerTimerId, 0);
  Deliver(1039, 0, 0);
  EXPECT_EQ(spinner_.frames.size(), framesAtStop);
  EXPECT_EQ(spinner_.calls.back(), "hide");

  Deliver(1038, 0, 0);
  EXPECT_EQ(spinner_.frames.back(), 0);
  EXPECT_EQ(window_.frameIndex, 0);
  EXPECT_TRUE(loop_.TimerActive(kSpinnerTimerId));
}

TEST_F(TrayWindowTest, ASecondStartReplacesTheTimerAndBeginsAgainAtFrameZero) {
  Deliver(1038, 0, 0);
  // With five frames drawn the first run has reached frame 4, so going on instead of starting over
  // would show as a 5 where 1 is expected below.
  ASSERT_TRUE(TurnUntil([&] { return spinner_.frames.size() >= 5; }));
  Deliver(1038, 0, 0);
  EXPECT_EQ(spinner_.frames.back(), 0);
  const std::size_t from = spinner_.frames.size();
  ASSERT_TRUE(TurnUntil([&] { return spinner_.frames.size() >= from + 3; }));
  EXPECT_EQ(spinner_.frames[from], 1);
  EXPECT_EQ(spinner_.frames[from + 1], 2);
}

TEST_F(TrayWindowTest, TimersOfOtherIdsDoNothing) {
  Deliver(1038, 0, 0);
  const std::size_t frames = spinner_.frames.size();
  // Straight to the window procedure: turning the loop could let the
  // spinner's own timer tick on a slow machine.
  TrayWndProc(window_, 275, 2, 0);
  EXPECT_EQ(spinner_.frames.size(), frames);
  EXPECT_EQ(window_.frameIndex, 0);
}

// The window's end also closes an open Options window: its loop turns inside
// the tray's, which could not end before it.
TEST_F(TrayWindowTest, CloseDestroysTheWindowAndEndsTheLoopWithZero) {
  Deliver(1038, 0, 0);
  // Both messages are queued before the loop runs. Handling the first destroys the window, so the
  // second must not leave its balloon in the calls.
  loop_.Post(16, 0, 0);
  loop_.Post(1035, 0, 0);
  EXPECT_EQ(loop_.Run(), 0);
  EXPECT_TRUE(loop_.WindowDestroyed());
  EXPECT_EQ(icon_.calls, (Calls{"remove", "close-options"}));
  // EndOfWindow does not stop the timer itself, so this holds because the loop drops the timer
  // with the window.
  EXPECT_FALSE(loop_.TimerActive(kSpinnerTimerId));
}

TEST_F(TrayWindowTest, TheEndOfTheSessionRemovesTheIconAndQuits) {
  // Send has the message handled before Run is called, so Run must still see the quit that was
  // posted earlier.
  loop_.Send(22, 1, 0);
  EXPECT_EQ(icon_.calls, (Calls{"remove", "close-options"}));
  EXPECT_EQ(loop_.Run(), 0);
}

TEST_F(TrayWindowTest, TheExitCommandQuitsWithoutRemovingTheIcon) {
  loop_.Post(273, 1003, 0);
  EXPECT_EQ(loop_.Run(), 0);
  // The menu's exit only posts the quit; the icon is taken down on the window's own end, which
  // this path does not go through.
  EXPECT_TRUE(icon_.calls.empty());
}

TEST_F(TrayWindowTest, LosingActivationCancelsModes) {
  EXPECT_EQ(TrayWndProc(window_, 134, 0, 0), 0);
  EXPECT_EQ(TrayWndProc(window_, 134, 1, 0), 1);
}

TEST(TrayMessagesFromOutside, OnlyCloseAndTheStatusMessagesAreAccepted) {
  // The span covers both edges of the range, 1033 and 1043 included, and internal numbers such as
  // 273 and 1025.
  for (std::uint32_t message = 0; message < 2000; ++message) {
    const bool expected = message == 16 || (message >= 1034 && message <= 1042);
    EXPECT_EQ(IsAcceptedFromOutside(message), expected) << message;
  }
}

}  // namespace
}  // namespace systray
