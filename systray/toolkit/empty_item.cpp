/*
 * Gives a layout a gap that follows the window's font: the minimum size holds plain dialog units
 * until Create replaces it with pixels.
 */
#include "systray/toolkit/empty_item.h"

#include "systray/toolkit/layout.h"

namespace toolkit {

std::shared_ptr<EmptyItem> EmptyItem::Make(int width, int height) {
  return std::shared_ptr<EmptyItem>(new EmptyItem(width, height));
}

EmptyItem::EmptyItem(int width, int height) : widthDlu_(width), heightDlu_(height) {
  minWidth_ = width;
  minHeight_ = height;
}

void EmptyItem::Create() {
  const std::shared_ptr<Layout> parent = Parent();
  if (!parent) {
    return;
  }
  const std::shared_ptr<ToolkitWindow> window = parent->GetWindow();
  if (!window) {
    return;
  }
  // Converts from the stored units, not from minWidth_, which already holds pixels after a first
  // Create.
  minWidth_ = DluToPixelsX(window->Metrics(), widthDlu_);
  minHeight_ = DluToPixelsY(window->Metrics(), heightDlu_);
}

}  // namespace toolkit
