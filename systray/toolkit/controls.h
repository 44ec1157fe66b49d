// The toolkit's controls on GTK: a push button, a rich text view, a one-line
// text entry, a label, a horizontal line (tab.h holds the tab control).
// Each owns one GTK widget inside its layout's container, made when the
// item is created and gone when it is destroyed; its stored text, caption
// and flags survive, so a destroyed control can be created again.
//
// Buttons and text entries take part in record and replay (ui_recorder.h):
// while recording a click writes "<name>#0" and leaving an entry writes its
// text; while replaying they register under their record names and kick the
// window's replay when they become enabled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "systray/toolkit/native_widget.h"
#include "systray/toolkit/scenario.h"
#include "systray/toolkit/ui_window.h"

namespace toolkit {

// The width of a button: 50 horizontal dialog units, or 1.3 times the
// caption's ideal width (truncated) when that does not fit in them.
int ButtonWidth(int fiftyUnits, int idealWidth);

// A control that knows its window once it is created.
class WindowControl : public NativeWidget {
 public:
  void ApplySize() override { SizeControl(width_, height_); }
  void ApplyPosition() override { MoveControl(); }

 protected:
  // The window and container of the parent layout; false (nothing to make)
  // when the layout or its window is gone.
  bool BeginCreate(std::shared_ptr<UiWindow>& window, NativeHandle& container);
  std::shared_ptr<UiWindow> Window() const { return window_.lock(); }
  // The window's replay kick, while replaying and the layout still exists.
  void KickReplay() const;

  std::weak_ptr<UiWindow> window_;
};

class PushButton : public WindowControl, public CommandListener, public ReplayTarget {
 public:
  static std::shared_ptr<PushButton> Make(std::string caption, std::string recordName);
  void Create() override;
  void OnDestroy() override;
  std::string_view KindName() const override { return "PushButton"; }

  void OnCommand(int code) override;
  bool ApplyRecordedValue(const std::string& value) override;

  void SetOnClick(std::function<void()> callback) { onClick_ = std::move(callback); }
  // On the window's thread (another thread goes through UiWindow::Invoke).
  void SetEnabled(bool flag);
  bool Enabled() const { return enabled_; }
  int CommandId() const { return commandId_; }

 private:
  int commandId_ = -1;
  std::string recordName_;
  std::string caption_;
  bool enabled_ = true;
  std::function<void()> onClick_;
};

class RichEditor : public WindowControl, public CommandListener {
 public:
  // Fewer than 2 lines: single-line; otherwise multi-line, as high as the
  // lines need.
  static std::shared_ptr<RichEditor> Make(std::string text, int lines);
  void Create() override;
  void OnDestroy() override;
  std::string_view KindName() const override { return "RichEditor"; }
  void OnCommand(int) override {}

  // Appends at the end; the length before, in UTF-16 units.
  int AppendText(const std::string& text);
  // Colours `count` UTF-16 units from `start` (count <= 0: to the end) in
  // colour 0x00BBGGRR; 1 when done, 0 without a control.
  int SetTextColour(std::uint32_t colour, int start, int count);
  void SetText(const std::string& text);
  // The whole text (UTF-8): the control's, or the stored text without one.
  std::string GetText() const;
  void SetReadOnly(bool flag);
  void SetEnabled(bool flag);
  bool MultiLine() const { return lines_ >= 2; }
  // The text view inside the scrolled control.
  NativeHandle TextView() const { return view_; }

 private:
  // Test seam of builds with ORVALON_TEST_HOOKS: when ZYLLD_RICH_TEXT_FILE
  // names a file, every change of the text replaces that file with the whole
  // text, so that a test outside the process reads what the control shows.
  void PublishText() const;

  int commandId_ = -1;
  std::string text_;
  bool enabled_ = true;
  bool readOnly_ = false;
  int lines_ = 1;
  NativeHandle view_ = nullptr;
};

class TextEditor : public WindowControl, public CommandListener, public ReplayTarget {
 public:
  static std::shared_ptr<TextEditor> Make(std::string text, std::string recordName);
  void Create() override;
  void OnDestroy() override;
  std::string_view KindName() const override { return "TextEditor"; }

  void OnCommand(int code) override;
  bool ApplyRecordedValue(const std::string& value) override;

  void SetText(const std::string& text);
  std::string GetText() const;
  void SetReadOnly(bool flag);
  void SetEnabled(bool flag);
  int CommandId() const { return commandId_; }

 private:
  int commandId_ = -1;
  std::string recordName_;
  std::string text_;
  bool enabled_ = true;
  bool readOnly_ = false;
};

class Label : public WindowControl, public LabelColourListener {
 public:
  static std::shared_ptr<Label> Make(std::string text);
  void Create() override;
  void OnDestroy() override;
  // Measures the text at the item's width (word wrap) or on one line: the
  // control, the size and the minimum height follow the text.
  void ApplySize() override;
  std::string_view KindName() const override { return "Label"; }
  void OnCtlColor(LabelPaint& paint) override;

  void SetWordWrap(bool flag) { wordWrap_ = flag; }
  void SetTextColour(int red, int green, int blue);
  void SetText(const std::string& text);

 private:
  std::string text_;
  int red_ = 0;
  int green_ = 0;
  int blue_ = 0;
  bool wordWrap_ = true;
};

class HLine : public WindowControl {
 public:
  static std::shared_ptr<HLine> Make();
  void Create() override;
  void OnDestroy() override {}
  // Always 1 pixel high, half of 8 vertical dialog units below its top.
  void ApplySize() override { SizeControl(width_, 1); }
  void ApplyPosition() override { MoveControlTo(x_, y_ + offset_); }
  std::string_view KindName() const override { return "HLine"; }
  int Offset() const { return offset_; }

 private:
  int offset_ = 0;
};

}  // namespace toolkit
