// Test doubles for the layout engine: a window that only counts its fits and
// measures text with a fixed font, and an item with a fixed minimum size that
// records what its layout does to it.
#pragma once

#include <memory>
#include <string_view>

#include "systray/toolkit/toolkit_window.h"
#include "systray/toolkit/widget.h"

namespace toolkit_test {

// Every character is `charWidth` pixels wide; the font is `height` high.
class FakeFont : public toolkit::FontMetrics {
 public:
  FakeFont(int height, int charWidth) : height_(height), charWidth_(charWidth) {}
  int TextHeight() const override { return height_; }
  int TextWidth(std::string_view text) const override { return static_cast<int>(text.size()) * charWidth_; }

 private:
  int height_;
  int charWidth_;
};

class FakeWindow : public toolkit::ToolkitWindow {
 public:
  explicit FakeWindow(int fontHeight = 16, int charWidth = 7) : font_(fontHeight, charWidth) {}
  void Fit() override { ++fits; }
  toolkit::NativeHandle ClientArea() const override { return reinterpret_cast<toolkit::NativeHandle>(&clientArea_); }
  const toolkit::FontMetrics& Metrics() const override { return font_; }
  int fits = 0;

 private:
  FakeFont font_;
  // Stands for the container of the client area: only its address is used.
  mutable char clientArea_ = 0;
};

class FakeItem : public toolkit::Widget {
 public:
  static std::shared_ptr<FakeItem> Make(int minWidth, int minHeight) {
    auto item = std::make_shared<FakeItem>();
    item->minWidth_ = minWidth;
    item->minHeight_ = minHeight;
    return item;
  }
  void Show(bool) override {}
  void Create() override { ++creates; }
  void Destroy() override { ++destroys; }
  void ApplySize() override {}
  void ApplyPosition() override {}
  void ComputeMinSize() override {}
  void Place(int x, int y, int, int) override {
    SetPosition(x, y);
    ++places;
  }
  void SetWindow(const std::shared_ptr<toolkit::ToolkitWindow>& w) override { window = w.get(); }
  void SetParentHwnd(toolkit::NativeHandle parent) override { container = parent; }
  std::string_view KindName() const override { return "FakeItem"; }

  int creates = 0;
  int destroys = 0;
  int places = 0;
  toolkit::ToolkitWindow* window = nullptr;
  toolkit::NativeHandle container = nullptr;
};

}  // namespace toolkit_test
