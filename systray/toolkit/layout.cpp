/*
 * Passes each call on to the children in order, so one call at the root reaches the whole tree.
 */
#include "systray/toolkit/layout.h"

#include <algorithm>

namespace toolkit {

void Layout::Show(bool flag) {
  for (const std::shared_ptr<Widget>& child : children_) {
    child->Show(flag);
  }
}

void Layout::Create() {
  for (const std::shared_ptr<Widget>& child : children_) {
    child->Create();
  }
}

void Layout::Destroy() {
  for (const std::shared_ptr<Widget>& child : children_) {
    child->Destroy();
  }
}

void Layout::SetWindow(const std::shared_ptr<ToolkitWindow>& window) {
  window_ = window;
  parentHwnd_ = window ? window->ClientArea() : nullptr;
  for (const std::shared_ptr<Widget>& child : children_) {
    child->SetWindow(window);
  }
}

void Layout::SetParentHwnd(NativeHandle parent) {
  parentHwnd_ = parent;
  for (const std::shared_ptr<Widget>& child : children_) {
    child->SetParentHwnd(parent);
  }
}

void Layout::Add(const std::shared_ptr<Widget>& item, std::unique_ptr<LayoutStretch> stretch) {
  // Returns before the stretch is stored, so adding an item with 1 and then with 5 leaves it at 1.
  if (std::find(children_.begin(), children_.end(), item) != children_.end()) {
    return;
  }
  item->SetParent(std::static_pointer_cast<Layout>(shared_from_this()));
  item->stretch_ = std::move(stretch);
  children_.push_back(item);
  // Without a window the item just waits for the Create of the tree.
  if (window_) {
    // Held for the calls: the window's Fit may run the whole tree.
    const std::shared_ptr<ToolkitWindow> window = window_;
    item->SetWindow(window);
    // Has to follow SetWindow, which sets a child layout's container to the window's client area;
    // this layout may have another one, such as a page.
    item->SetParentHwnd(parentHwnd_);
    item->Create();
    window->Fit();
  }
}

void Layout::Remove(const std::shared_ptr<Widget>& item) {
  const auto found = std::find(children_.begin(), children_.end(), item);
  if (found == children_.end()) {
    return;
  }
  // The argument may refer to the very entry being erased, or that entry may be the last owner;
  // this copy keeps the item alive for Destroy.
  const std::shared_ptr<Widget> removed = *found;
  children_.erase(found);
  removed->Destroy();
}

}  // namespace toolkit
