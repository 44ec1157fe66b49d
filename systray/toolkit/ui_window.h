// A top-level window of the toolkit: a GTK window whose client area is a
// fixed-position container (GtkLayout), in which the items' native controls
// sit at the pixel positions the layout computes.
//
// The window keeps its outer and client size itself. GTK's window size is
// its content's size (the window manager's frame is not the program's), so
// the two are equal on Linux and the minimum size the window manager is told
// (WM_NORMAL_HINTS) is the root's minimum.
//
// Routing, in the terms of the window's messages:
// - the client area's new size allocation: the stored sizes follow and the
//   root is fitted again (a size equal to the last one does nothing);
// - the close button: the window is destroyed; its destruction posts the
//   quit with the window's result, destroys the root's controls and drops
//   the root;
// - a control's signal connected with RouteSignal: the command table's
//   listener for the id gets the notification code;
// - a registered tab's page switch: the tab's SelectTab;
// - a registered label's drawing: the label's OnCtlColor gives the text
//   colour;
// - a replay step (PostReplayStep, from any thread): the replay handler.
//
// A window and its items belong to the GTK thread. Other threads reach them
// only through Invoke (a closure run on the GTK thread, waited for) and
// PostReplayStep; both fail at once when the window is gone or the loop
// has ended.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "systray/toolkit/interface_font.h"
#include "systray/toolkit/scenario.h"
#include "systray/toolkit/toolkit_window.h"
#include "systray/toolkit/ui_application.h"
#include "systray/toolkit/widget.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace toolkit {

// What a label sets up for its text when it is drawn.
struct LabelPaint {
  void SetTextColor(int red, int green, int blue) { textColour = {red & 0xFF, green & 0xFF, blue & 0xFF}; }
  void SetBkModeTransparent() { transparent = true; }
  std::optional<std::array<int, 3>> textColour;
  bool transparent = false;
};

class LabelColourListener {
 public:
  virtual ~LabelColourListener() = default;
  virtual void OnCtlColor(LabelPaint& paint) = 0;
};

class TabNotifyListener {
 public:
  virtual ~TabNotifyListener() = default;
  virtual void SelectTab(unsigned index) = 0;
};

class UiWindow : public ToolkitWindow, public std::enable_shared_from_this<UiWindow> {
 public:
  // The stored sizes of a new window; it is centred on the screen.
  static constexpr int kInitialWidth = 640;
  static constexpr int kInitialHeight = 480;
  // Fitting grows the window at most this many times before the window
  // shows the client area the root needs; when the screen keeps it smaller,
  // the content is laid out in the area there is.
  static constexpr int kMaxGrowthSteps = 4;

  // Makes the hidden window. An empty class name gives "UIClass" and the
  // next number of a process-wide counter from 1; the class name becomes the
  // window's WM_CLASS.
  static std::shared_ptr<UiWindow> Make(std::shared_ptr<UiApplication> application, const std::string& title,
                                        const std::string& className);
  ~UiWindow() override;

  void SetRoot(std::shared_ptr<Widget> item);
  // Resizable (by the user, with its close button) or not: GTK has no
  // separate system-menu bit.
  void SetResizable(bool flag);
  void SetSize(int width, int height);
  void CenterOnScreen();
  void SetIcon(GdkPixbuf* icon);
  void Show();
  void Close(int result);
  // The result the window's destruction posts, kept until the window closes
  // (a close from its title bar gives it too).
  void SetResult(int result) { result_ = result; }

  void Fit() override;
  // How many times the window was fitted (a tab switch fits it twice).
  std::size_t FitCount() const { return fitCount_; }
  NativeHandle ClientArea() const override { return client_; }
  const FontMetrics& Metrics() const override { return *metrics_; }

  // Label and tab tables, by the control: insert or replace; remove.
  void RegisterLabel(NativeHandle control, std::weak_ptr<LabelColourListener> label);
  void UnregisterLabel(NativeHandle control);
  void RegisterTab(NativeHandle control, std::weak_ptr<TabNotifyListener> tab);
  void UnregisterTab(NativeHandle control);
  // Routes the control's signal to the command table as the notification
  // `code` of control id `id` (a click as 0, the loss of focus as 0x200).
  void RouteSignal(NativeHandle control, const char* signal, int id, int code);

  // Runs the closure on the GTK thread and waits for it. False at once (the
  // closure not run) when the window is gone or the loop has ended; on the
  // GTK thread itself the closure runs directly.
  bool Invoke(std::function<void()> closure);
  // Queues a replay step for the window (from any thread); false when the
  // window is gone or the loop has ended.
  bool PostReplayStep();
  // What a replay step does instead of the replay (UiRecorder::DriveReplay).
  static void SetReplayStepHandler(std::function<void(UiWindow&)> handler);
  // The window's replay table (while replaying): a name keeps its first
  // target; an empty target is a synchronisation point. Any thread.
  void RegisterReplayTarget(const std::string& name, std::shared_ptr<ReplayTarget> target);
  void UnregisterReplayTarget(const std::string& name);
  ReplayState& Replay() { return replay_; }
  // Makes every window's calls from other threads fail at once: the loop
  // that would run them has ended.
  static void CloseAllCallGates();

  const std::shared_ptr<UiApplication>& Application() const { return application_; }
  NativeHandle NativeWindow() const { return window_; }
  const PangoFontDescription* Font() const { return font_; }
  const std::string& ClassName() const { return className_; }
  int Result() const { return result_; }
  int WindowWidth() const { return windowWidth_; }
  int WindowHeight() const { return windowHeight_; }
  int ClientWidth() const { return clientWidth_; }
  int ClientHeight() const { return clientHeight_; }
  const std::shared_ptr<Widget>& Root() const { return root_; }
  // Calls from other threads that wait for the GTK thread now.
  std::size_t PendingCallCount() const;

  // The window's calls from other threads: open until the window is
  // destroyed or the loop ends.
  struct CallGate;

 private:
  UiWindow(std::shared_ptr<UiApplication> application, std::string className);
  void CreateNative(const std::string& title);
  // The steps of a fit after the minimum is known; `allocated` when the
  // sizes are those GTK just gave the client area.
  void FitContent(bool allocated);
  void ApplySizeHints();
  // Asks GTK for the stored outer size; `allocating` while GTK is handing
  // out sizes (the request then waits until it is done).
  void RequestWindowSize(bool allocating);
  // Has GTK measure and allocate the client area's tree again, right after
  // the allocation under way.
  void QueueRelayout();
  void OnAllocate(int width, int height);
  void OnDestroyed();
  void PaintLabel(NativeHandle control);
  void SelectTabOf(NativeHandle control, unsigned index);
  void RunReplayStep();

  friend struct WindowSignals;

  std::shared_ptr<UiApplication> application_;
  std::string className_;
  NativeHandle window_ = nullptr;
  NativeHandle client_ = nullptr;
  std::shared_ptr<Widget> root_;
  int windowWidth_ = kInitialWidth;
  int windowHeight_ = kInitialHeight;
  int clientWidth_ = kInitialWidth;
  int clientHeight_ = kInitialHeight;
  int x_ = 0;
  int y_ = 0;
  int result_ = 0;
  bool resizable_ = true;
  int growthSteps_ = 0;
  std::size_t fitCount_ = 0;
  bool resizeQueued_ = false;
  bool relayoutQueued_ = false;
  // The client area's last allocation, so that an equal one does nothing.
  int allocatedWidth_ = -1;
  int allocatedHeight_ = -1;
  std::array<int, 4> hints_ = {-1, -1, -1, -1};
  PangoFontDescription* font_ = nullptr;
  std::unique_ptr<FontMetrics> metrics_;

  struct LabelEntry {
    std::weak_ptr<LabelColourListener> label;
    unsigned long handler = 0;
    std::optional<std::array<int, 3>> applied;
  };
  struct TabEntry {
    std::weak_ptr<TabNotifyListener> tab;
    unsigned long handler = 0;
  };
  std::map<NativeHandle, LabelEntry> labels_;
  std::map<NativeHandle, TabEntry> tabs_;

  ReplayState replay_;
  std::shared_ptr<CallGate> calls_;
  std::thread::id thread_;
};

}  // namespace toolkit
