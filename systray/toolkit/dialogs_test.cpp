/*
 * Opens the message box and the save dialog for real and checks them from outside with the X
 * tools. A dialog call holds the test thread until the dialog is closed, so a test first starts a
 * helper thread that finds the new window, reads its properties and closes it; the future then
 * hands back what it found. Replaying is checked across two processes: the last test runs this
 * same program again with a changed environment, filtered to the child test, and judges it by exit
 * code and output.
 */
#include "systray/toolkit/dialogs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>

#include "systray/toolkit/box_layout.h"
#include "systray/toolkit/gui_test_support.h"
#include "systray/toolkit/ui_recorder.h"

namespace {

using toolkit::UiWindow;
using toolkit_test::RunTool;

// The visible windows with a name, other than `own`, as the X server lists
// them.
std::vector<std::string> OtherVisibleWindows(const std::string& own) {
  std::vector<std::string> others;
  std::istringstream lines(RunTool({"xdotool", "search", "--onlyvisible", "--name", "."}).output);
  for (std::string line; std::getline(lines, line);) {
    // RunTool mixes standard error into the output, so only lines made of digits alone count as
    // window ids.
    if (!line.empty() && line != own && line.find_first_not_of("0123456789") == std::string::npos) {
      others.push_back(line);
    }
  }
  return others;
}

// Waits (on its own thread) for a window other than `own` to appear, reads
// its name and owner, and closes it as a close button does.
struct DialogCloser {
  std::string name;
  std::string transientFor;
  bool found = false;
};

// Call this before opening the dialog, or the dialog lands in the earlier list and is never found.
// RunTool numbers its output files with a plain static counter, so the caller runs no tool of its
// own until get() has returned.
std::future<DialogCloser> CloseTheDialogOf(const std::string& own) {
  // Windows visible before the dialog are not it.
  const std::vector<std::string> before = OtherVisibleWindows(own);
  // Both lists are captured by value because the thread goes on after this function has returned.
  return std::async(std::launch::async, [own, before] {
    DialogCloser closer;
    // Without a new window by then, the loop ends and found stays false, which the tests check
    // after get().
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> others = OtherVisibleWindows(own);
      std::erase_if(others, [&](const std::string& id) {
        return std::find(before.begin(), before.end(), id) != before.end();
      });
      if (!others.empty()) {
        closer.found = true;
        closer.name = RunTool({"xprop", "-id", others[0], "WM_NAME"}).output;
        closer.transientFor = RunTool({"xprop", "-id", others[0], "WM_TRANSIENT_FOR"}).output;
        RunTool({"python3", std::string(TEST_SOURCE_DIR) + "/systray/toolkit/close_window.py", others[0]});
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return closer;
  });
}

class ToolkitGuiDialogs : public toolkit_test::GtkTest {
 protected:
  void SetUp() override {
    GtkTest::SetUp();
    // A skip or a failed assertion in the base SetUp returns only from that function, so it has to
    // be asked for here before application is used.
    if (IsSkipped() || HasFatalFailure()) return;
    window = UiWindow::Make(application, "Dialog owner", "DialogTest");
    window->SetRoot(toolkit::BoxLayout::Make(toolkit::BoxLayout::kVertical));
    ASSERT_TRUE(toolkit_test::ShowAndWait(*window));
  }
  void TearDown() override {
    // The window goes first, so that the turn of GTK's loop in the base TearDown still handles its
    // closing.
    window.reset();
    GtkTest::TearDown();
  }
  std::shared_ptr<UiWindow> window;
};

TEST_F(ToolkitGuiDialogs, MessageBoxShowsOverItsWindowUntilClosed) {
  if (toolkit::UiRecorder::IsReplaying()) {
    GTEST_SKIP() << "replaying";
  }
  auto closer = CloseTheDialogOf(toolkit_test::Xid(*window));
  EXPECT_EQ(toolkit::ShowMessageBox("Something failed", "Toolkit error", window, toolkit::kMessageBoxIconError),
            toolkit::kMessageBoxOk);
  const DialogCloser closed = closer.get();
  ASSERT_TRUE(closed.found);
  // xprop prints the title in quotes; searching with them matches the whole title and not a part
  // of a longer one.
  EXPECT_NE(closed.name.find("\"Toolkit error\""), std::string::npos) << closed.name;
  std::ostringstream owner;
  // Xid gives the id in decimal while xprop prints it in hexadecimal: 41943043 becomes 0x2800003.
  owner << "window id # 0x" << std::hex << std::stoul(toolkit_test::Xid(*window));
  EXPECT_NE(closed.transientFor.find(owner.str()), std::string::npos) << closed.transientFor;
}

// One chooser only: GTK's file chooser takes seconds to come up under the
// sanitizers. The open dialog shares its path (RunChooser).
TEST_F(ToolkitGuiDialogs, CancelledFileDialogGivesFalseAndLeavesThePath) {
  if (toolkit::UiRecorder::IsReplaying()) {
    GTEST_SKIP() << "replaying";
  }
  toolkit::FileDialogs dialogs(window);
  std::string path = "unchanged";
  auto closer = CloseTheDialogOf(toolkit_test::Xid(*window));
  EXPECT_FALSE(dialogs.ShowSaveFileDialog(path, platform::TemporaryFolderPath(), "report.tar.gz"));
  EXPECT_TRUE(closer.get().found);
  EXPECT_EQ(path, "unchanged");
}

// Run by the test below with QMB_TVX_REC set: nothing appears, nothing waits.
TEST_F(ToolkitGuiDialogs, ReplayChildShowsNothing) {
  std::string child;
  // In an ordinary run of all tests the variable is not set, and the test skips itself.
  if (!platform::GetEnvironmentVariable("TOOLKIT_REPLAY_CHILD", child)) {
    GTEST_SKIP() << "run by WhileReplayingNoDialogAppears";
  }
  ASSERT_TRUE(toolkit::UiRecorder::IsReplaying());
  // The window of the test that runs this one is there already.
  const std::vector<std::string> before = OtherVisibleWindows(toolkit_test::Xid(*window));
  // No closer is started here: a box that did appear would hold this process until the parent's
  // time limit. The expected 0 is the answer given without asking anybody.
  EXPECT_EQ(toolkit::ShowMessageBox("text", "Toolkit error", window, toolkit::kMessageBoxIconError), 0);
  toolkit::FileDialogs dialogs(window);
  std::string path = "unchanged";
  EXPECT_FALSE(dialogs.ShowSaveFileDialog(path, platform::TemporaryFolderPath(), "report.tar.gz"));
  EXPECT_FALSE(dialogs.ShowOpenFolderDialog(path, true, platform::TemporaryFolderPath()));
  EXPECT_FALSE(dialogs.ShowOpenFolderDialog(path, false, ""));
  EXPECT_EQ(path, "unchanged");
  // PumpUntil handles the pending events before it asks the condition, so this gives a window that
  // was about to appear its chance to do so.
  toolkit_test::PumpUntil([] { return true; });
  EXPECT_EQ(OtherVisibleWindows(toolkit_test::Xid(*window)), before);
}

TEST_F(ToolkitGuiDialogs, WhileReplayingNoDialogAppears) {
  std::vector<std::string> environment = platform::CurrentEnvironment();
  environment.push_back("TOOLKIT_REPLAY_CHILD=1");
  environment.push_back("QMB_TVX_REC=" + platform::TemporaryFolderPath());
  environment.push_back("QALRECORDCAPTURE=");
  const toolkit_test::ToolResult run = RunTool(
      {"/proc/self/exe", "--gtest_filter=ToolkitGuiDialogs.ReplayChildShowsNothing"}, environment,
      std::chrono::seconds(120));
  // A child that hung and was killed has no exit code at all, which also differs from 0.
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  // A filter that matches no test, or a test that skips itself, ends with exit code 0 too, so the
  // output must show that one test really passed.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

}  // namespace
