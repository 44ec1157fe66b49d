// The items of a toolkit window: every control, layout and spacer is a
// Widget. Items are always held by shared references; a layout holds its
// children, an item holds a weak reference to its layout.
//
// Sizes and positions are pixels, positions relative to the container in
// which the item's controls live. A layout computes its minimum size from its
// children; a control sets its own when it is created or sized.
#pragma once

#include <memory>
#include <string_view>

#include "systray/toolkit/toolkit_window.h"

namespace toolkit {

class Layout;

// The share of the extra space an item takes in its layout (0 or more).
struct LayoutStretch {
  int factor = 0;
};

class Widget : public std::enable_shared_from_this<Widget> {
 public:
  Widget() = default;
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // The operations in the order every kind of item fills them.
  virtual ~Widget() = default;
  virtual void Show(bool flag) = 0;
  virtual void Create() = 0;
  virtual void Destroy() = 0;
  virtual void ApplySize() = 0;
  virtual void ApplyPosition() = 0;
  virtual void ComputeMinSize() = 0;
  virtual void Place(int x, int y, int width, int height) = 0;
  virtual void SetWindow(const std::shared_ptr<ToolkitWindow>& window);
  virtual void SetParentHwnd(NativeHandle parent);
  virtual std::string_view KindName() const = 0;

  // Stores the size, then ApplySize.
  void SetSize(int width, int height);
  // Stores the position, then ApplyPosition.
  void SetPosition(int x, int y);
  // Moves the item under the layout: out of the layout that holds it now
  // (whose Remove destroys its controls), unless that is the same one.
  void SetParent(const std::shared_ptr<Layout>& layout);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int MinWidth() const { return minWidth_; }
  int MinHeight() const { return minHeight_; }
  int X() const { return x_; }
  int Y() const { return y_; }
  std::shared_ptr<Layout> Parent() const { return parent_.lock(); }
  const LayoutStretch* Stretch() const { return stretch_.get(); }

 protected:
  int width_ = 0;
  int height_ = 0;
  int minWidth_ = 0;
  int minHeight_ = 0;
  int x_ = 0;
  int y_ = 0;

 private:
  friend class Layout;
  std::weak_ptr<Layout> parent_;
  std::unique_ptr<LayoutStretch> stretch_;
};

}  // namespace toolkit
