/*
 * Stores an item's geometry and hands it to the subclass's Apply hooks, and keeps its weak link to
 * the layout that holds it.
 */
#include "systray/toolkit/widget.h"

#include "systray/toolkit/layout.h"

namespace toolkit {

void Widget::SetWindow(const std::shared_ptr<ToolkitWindow>&) {}

void Widget::SetParentHwnd(NativeHandle) {}

void Widget::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  ApplySize();
}

void Widget::SetPosition(int x, int y) {
  x_ = x;
  y_ = y;
  ApplyPosition();
}

void Widget::SetParent(const std::shared_ptr<Layout>& layout) {
  // A null layout just detaches the item; a parent already gone is skipped.
  if (const std::shared_ptr<Layout> current = parent_.lock()) {
    if (current == layout) {
      return;
    }
    // Needs a shared_ptr to own the item already, or shared_from_this throws.
    current->Remove(shared_from_this());
  }
  parent_ = layout;
}

}  // namespace toolkit
