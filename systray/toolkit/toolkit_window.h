// What the items of a toolkit window see of their window: the container in
// which their native controls sit, the font that turns dialog units into
// pixels, the fitting of the window to its content, and the command table
// that routes control notifications to the items.
//
// The GTK window (ui_window.h) is the one real implementation; the layout
// engine's tests use a fake, so the layout runs without a display.
#pragma once

#include <memory>
#include <vector>

#include "systray/toolkit/dialog_units.h"

// A native control or container: a GtkWidget. Declared, not included, so that
// the layout engine stays plain C++.
struct _GtkWidget;

namespace toolkit {

using NativeHandle = _GtkWidget*;

// Controls that want their notifications (a click, the loss of focus) by
// code: 0 is a click (BN_CLICKED), 0x200 the loss of focus (EN_KILLFOCUS).
class CommandListener {
 public:
  virtual ~CommandListener() = default;
  virtual void OnCommand(int code) = 0;
};

inline constexpr int kFirstCommandId = 1024;
inline constexpr int kClickedCode = 0;
inline constexpr int kKillFocusCode = 0x200;

class ToolkitWindow {
 public:
  virtual ~ToolkitWindow() = default;

  // Grows the window until its client area holds the root's minimum size
  // (in a bounded number of steps), then lays the root out in it.
  virtual void Fit() = 0;
  // The container of the window's client area (the parent of the controls
  // of the root's layouts); none when the window has no native window.
  virtual NativeHandle ClientArea() const = 0;
  // The window's interface font, for dialog units.
  virtual const FontMetrics& Metrics() const = 0;

  // Appends the listener to the command table and gives its id: 1024 for
  // the first, one more for each next; ids are never given out again.
  int AllocateCommandId(std::shared_ptr<CommandListener> listener);
  // Empties the entry of an id the table gave out; other ids are ignored.
  void ReleaseCommandId(int id);
  // A control's notification: the listener of the id, when there is one,
  // gets the code. False when no listener took it (an id below 1024, beyond
  // the table, or released).
  bool RouteCommand(int id, int code);

 private:
  // Entry i belongs to id 1024 + i; a released entry stays, empty.
  std::vector<std::shared_ptr<CommandListener>> commands_;
};

}  // namespace toolkit
