// Support of the toolkit's tests on a display: running the X tools that
// check a window from outside (xwininfo, xprop, xdotool), turning GTK's loop
// until something holds, and stand-in controls (a button, a label, a tab
// control) until the toolkit's own controls exist.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "systray/toolkit/layout.h"
#include "systray/toolkit/native_widget.h"
#include "systray/toolkit/ui_window.h"

// GDK's X11 window id, declared here: <gdk/gdkx.h> brings in Xlib, whose
// macros (Status, among others) break ordinary C++ names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace toolkit_test {

inline bool HaveDisplay() {
  std::string display;
  return platform::GetEnvironmentVariable("DISPLAY", display) && !display.empty();
}

struct ToolResult {
  std::optional<std::uint32_t> exitCode;  // none when it had to be killed
  std::string output;                     // standard output and error
};

// Runs a program to its end (killed after `limit`) and gives its output.
inline ToolResult RunTool(const std::vector<std::string>& argv,
                          std::optional<std::vector<std::string>> environment = std::nullopt,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
  static int counter = 0;
  // A private folder for the outputs, gone when the test program ends.
  struct OutputFolder {
    OutputFolder() { EXPECT_FALSE(platform::MakePrivateTemporaryFolder("toolkit-test-", path)); }
    ~OutputFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };
  static const OutputFolder folder;
  const std::string file = folder.path + "/tool-" + std::to_string(++counter);
  platform::StartRequest request;
  request.argv = argv;
  request.environment = std::move(environment);
  request.outputFile = file;
  platform::StartedProcess started;
  ToolResult result;
  if (platform::StartProcess(request, started)) {
    result.output = "cannot start " + argv.at(0);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (started.handle.Status().state == platform::ProcessState::kRunning) {
    if (std::chrono::steady_clock::now() > deadline) {
      started.handle.Kill();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<std::uint32_t> exitCode;
  started.handle.Wait(exitCode);
  if (std::chrono::steady_clock::now() <= deadline) {
    result.exitCode = exitCode;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  result.output = text.str();
  std::filesystem::remove(file);
  return result;
}

// Starts a program and leaves it running (its output discarded).
inline platform::ProcessHandle StartTool(const std::vector<std::string>& argv) {
  platform::StartRequest request;
  request.argv = argv;
  request.discardOutput = true;
  platform::StartedProcess started;
  EXPECT_FALSE(platform::StartProcess(request, started)) << argv.at(0);
  return std::move(started.handle);
}

// Turns GTK's loop until the condition holds; false after `limit`.
inline bool PumpUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    while (g_main_context_pending(nullptr)) {
      g_main_context_iteration(nullptr, FALSE);
    }
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline std::string Xid(const toolkit::UiWindow& window) {
  GdkWindow* native = gtk_widget_get_window(window.NativeWindow());
  return native ? std::to_string(gdk_x11_window_get_xid(native)) : "0";
}

// A control is drawn where GTK allocated it: mapped, at its item's place,
// at least as large as its item (GTK gives no widget less than its own
// minimum) and more than the 1 x 1 of a control never allocated.
inline bool LaidOut(const toolkit::NativeWidget& item) {
  GtkWidget* control = item.Control();
  if (!control) {
    return false;
  }
  GtkAllocation at;
  gtk_widget_get_allocation(control, &at);
  return gtk_widget_get_mapped(control) && at.x == item.X() && at.y == item.Y() && at.width >= item.Width() &&
         at.height >= item.Height() && at.width > 1;
}

// Shows the window and waits until the X server has it mapped at the size
// the window asked for.
inline bool ShowAndWait(toolkit::UiWindow& window) {
  window.Show();
  return PumpUntil([&] {
    return gtk_widget_get_mapped(window.NativeWindow()) && window.ClientWidth() == window.WindowWidth() &&
           gtk_widget_get_allocated_width(window.ClientArea()) == window.ClientWidth() &&
           gtk_widget_get_allocated_height(window.ClientArea()) == window.ClientHeight();
  });
}

// A stand-in control: a GTK widget of the given kind with a fixed minimum
// size, which takes a command id and routes its clicks, counts what the
// window tells it, and can register as a label or a tab.
class TestControl : public toolkit::NativeWidget,
                    public toolkit::CommandListener,
                    public toolkit::LabelColourListener,
                    public toolkit::TabNotifyListener {
 public:
  enum class Kind { kButton, kLabel, kTab };

  static std::shared_ptr<TestControl> Make(Kind kind, int minWidth, int minHeight, std::string text = "Control") {
    auto control = std::make_shared<TestControl>();
    control->kind_ = kind;
    control->minWidth_ = minWidth;
    control->minHeight_ = minHeight;
    control->text_ = std::move(text);
    return control;
  }

  void Create() override {
    const std::shared_ptr<toolkit::Layout> parent = Parent();
    if (!parent || !parent->GetWindow()) {
      return;
    }
    auto window = std::static_pointer_cast<toolkit::UiWindow>(parent->GetWindow());
    window_ = window;
    GtkWidget* control = nullptr;
    auto self = std::static_pointer_cast<TestControl>(shared_from_this());
    switch (kind_) {
      case Kind::kButton:
        control = gtk_button_new_with_label(text_.c_str());
        commandId = window->AllocateCommandId(self);
        window->RouteSignal(control, "clicked", commandId, toolkit::kClickedCode);
        break;
      case Kind::kLabel:
        control = gtk_label_new(text_.c_str());
        window->RegisterLabel(control, self);
        break;
      case Kind::kTab:
        control = gtk_notebook_new();
        for (const char* title : {"First", "Second"}) {
          GtkWidget* page = gtk_label_new(title);
          gtk_widget_show(page);
          gtk_notebook_append_page(GTK_NOTEBOOK(control), page, gtk_label_new(title));
        }
        window->RegisterTab(control, self);
        break;
    }
    ++creates;
    AdoptControl(control, parent->ParentHwnd());
    gtk_widget_show(control);
  }
  void OnDestroy() override {
    ++destroys;
    if (const auto window = window_.lock()) {
      if (kind_ == Kind::kButton) {
        window->ReleaseCommandId(commandId);
      } else if (kind_ == Kind::kLabel) {
        window->UnregisterLabel(Control());
      } else {
        window->UnregisterTab(Control());
      }
    }
  }
  void ApplySize() override { SizeControl(width_, height_); }
  void ApplyPosition() override { MoveControl(); }
  std::string_view KindName() const override { return "TestControl"; }

  void OnCommand(int code) override { codes.push_back(code); }
  void OnCtlColor(toolkit::LabelPaint& paint) override {
    ++colourQueries;
    paint.SetTextColor(200, 16, 32);
    paint.SetBkModeTransparent();
  }
  void SelectTab(unsigned index) override { selected.push_back(index); }

  int commandId = -1;
  int creates = 0;
  int destroys = 0;
  int colourQueries = 0;
  std::vector<int> codes;
  std::vector<unsigned> selected;

 private:
  Kind kind_ = Kind::kButton;
  std::string text_;
  std::weak_ptr<toolkit::UiWindow> window_;
};

// A test on the desktop: skipped without a display (they run under
// tools/gui-run.sh, label gui). GTK comes up once per process, with the same
// theme everywhere so the interface font is the same; at the end GTK's loop
// turns once more, so what the test closed is gone.
class GtkTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplay()) {
      GTEST_SKIP() << "no display";
    }
    platform::SetEnvironmentVariable("GTK_THEME", "Adwaita");
    application = toolkit::UiApplication::Make();
    ASSERT_TRUE(application->HasDisplay());
  }
  void TearDown() override {
    if (application) {
      PumpUntil([] { return true; });
    }
  }

  std::shared_ptr<toolkit::UiApplication> application;
};

}  // namespace toolkit_test
