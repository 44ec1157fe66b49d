// A container item: holds its children in the order they were added, and
// hands the window and the container of their controls down to them. Once a
// layout has a window, an item added to it gets its controls at once and the
// window is fitted again.
#pragma once

#include <memory>
#include <vector>

#include "systray/toolkit/widget.h"

namespace toolkit {

class Layout : public Widget {
 public:
  ~Layout() override = default;
  void Show(bool flag) override;
  void Create() override;
  void Destroy() override;
  void SetWindow(const std::shared_ptr<ToolkitWindow>& window) override;
  void SetParentHwnd(NativeHandle parent) override;

  // Adds the item with its share of the extra space. An item that already is
  // a child stays as it is (the stretch given now is dropped); an item of
  // another layout is moved here.
  void Add(const std::shared_ptr<Widget>& item, std::unique_ptr<LayoutStretch> stretch);
  // Takes a child out (the others keep their order) and destroys its
  // controls; the item itself lives on. An item that is not a child: nothing.
  void Remove(const std::shared_ptr<Widget>& item);

  std::shared_ptr<ToolkitWindow> GetWindow() const { return window_; }
  NativeHandle ParentHwnd() const { return parentHwnd_; }
  const std::vector<std::shared_ptr<Widget>>& Children() const { return children_; }

 protected:
  Layout() = default;

 private:
  std::vector<std::shared_ptr<Widget>> children_;
  std::shared_ptr<ToolkitWindow> window_;
  NativeHandle parentHwnd_ = nullptr;
};

}  // namespace toolkit
