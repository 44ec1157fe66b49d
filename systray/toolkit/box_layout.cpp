/*
 * Lays children out in one row or column. ComputeMinSize works upwards from the children's minimum
 * sizes, and Place then hands out a given rectangle, sharing the space left over by stretch
 * factor. Place reads those minimums, so they have to be computed first. Margins and spacing set
 * in dialog units become pixels in Place, once a window can supply its font metrics.
 */
#include "systray/toolkit/box_layout.h"

#include <cstdint>

#include "systray/toolkit/empty_item.h"

namespace toolkit {
namespace {

// The larger of two sizes, compared as unsigned numbers.
int LargerUnsigned(int a, int b) {
  // A negative size counts as very large here: -1 becomes 0xFFFFFFFF and wins over 100.
  return static_cast<std::uint32_t>(b) > static_cast<std::uint32_t>(a) ? b : a;
}

}  // namespace

std::shared_ptr<BoxLayout> BoxLayout::Make(int orientation) {
  return std::shared_ptr<BoxLayout>(new BoxLayout(orientation));
}

void BoxLayout::ApplySize() {
  // The current size replaces the computed minimum until ComputeMinSize runs again.
  minWidth_ = width_;
  minHeight_ = height_;
}

void BoxLayout::ApplyPosition() {}

void BoxLayout::ComputeMinSize() {
  minWidth_ = 0;
  minHeight_ = 0;
  for (const std::shared_ptr<Widget>& child : Children()) {
    child->ComputeMinSize();
    if (IsRow()) {
      minWidth_ += child->MinWidth();
      minHeight_ = LargerUnsigned(minHeight_, child->MinHeight());
    } else {
      minHeight_ += child->MinHeight();
      minWidth_ = LargerUnsigned(minWidth_, child->MinWidth());
    }
  }
  // An empty box has size 0, without margins. Leaving here also keeps size() - 1 below from
  // wrapping around.
  if (Children().empty()) {
    return;
  }
  const int gaps = static_cast<int>(Children().size() - 1) * spacing_;
  if (IsRow()) {
    minWidth_ += gaps + 2 * horizontalMargin_;
    minHeight_ += 2 * verticalMargin_;
  } else {
    minHeight_ += gaps + 2 * verticalMargin_;
    minWidth_ += 2 * horizontalMargin_;
  }
}

void BoxLayout::ConvertDialogUnits() {
  if (!(verticalMarginInDlu_ || horizontalMarginInDlu_ || spacingInDlu_)) {
    return;
  }
  const std::shared_ptr<ToolkitWindow> window = GetWindow();
  // The flags stay set, so a later call can still convert.
  if (!window) {
    return;
  }
  const FontMetrics& font = window->Metrics();
  if (verticalMarginInDlu_) {
    verticalMargin_ = DluToPixelsY(font, verticalMargin_);
    // Clearing the flag keeps the next Place from converting the pixels again.
    verticalMarginInDlu_ = false;
  }
  if (horizontalMarginInDlu_) {
    horizontalMargin_ = DluToPixelsX(font, horizontalMargin_);
    horizontalMarginInDlu_ = false;
  }
  if (spacingInDlu_) {
    spacing_ = IsRow() ? DluToPixelsX(font, spacing_) : DluToPixelsY(font, spacing_);
    spacingInDlu_ = false;
  }
}

void BoxLayout::Place(int x, int y, int width, int height) {
  if (Children().empty()) {
    return;
  }
  ConvertDialogUnits();
  const bool row = IsRow();
  int sum = 0;
  int free = row ? width : height;
  for (const std::shared_ptr<Widget>& child : Children()) {
    if (const LayoutStretch* stretch = child->Stretch()) {
      sum += stretch->factor;
      // The minimums come off first, so only the surplus is shared out.
      free -= row ? child->MinWidth() : child->MinHeight();
    }
  }
  const int mainMargin = row ? horizontalMargin_ : verticalMargin_;
  const int extra = free - 2 * mainMargin - static_cast<int>(Children().size() - 1) * spacing_;
  int px = x + horizontalMargin_;
  int py = y + verticalMargin_;
  const int cross = row ? height - 2 * verticalMargin_ : width - 2 * horizontalMargin_;
  for (const std::shared_ptr<Widget>& child : Children()) {
    const LayoutStretch* stretch = child->Stretch();
    if (!stretch) {
      continue;
    }
    int main = row ? child->MinWidth() : child->MinHeight();
    if (stretch->factor != 0) {
      // sum holds this factor, so it is not 0 here.
      main += (extra / sum) * stretch->factor;
      if (main < 1) {
        main = 1;
      }
    }
    const int childWidth = row ? main : cross;
    const int childHeight = row ? cross : main;
    child->SetSize(childWidth, childHeight);
    child->Place(px, py, childWidth, childHeight);
    if (row) {
      px += main + spacing_;
    } else {
      py += main + spacing_;
    }
  }
}

void BoxLayout::AddWidget(const std::shared_ptr<Widget>& item, int stretchFactor) {
  Add(item, std::make_unique<LayoutStretch>(LayoutStretch{stretchFactor}));
}

void BoxLayout::AddStretch() { AddWidget(EmptyItem::Make(1, 1), 1); }

// Factor 0 keeps the item at its minimum along the main axis, so the gap does not grow with the
// box.
void BoxLayout::AddSpacing(int n) { AddWidget(IsRow() ? EmptyItem::Make(n, 1) : EmptyItem::Make(1, n), 0); }

void BoxLayout::SetHorizontalMargin(int n) {
  horizontalMargin_ = n;
  // The new value is in dialog units, even if an earlier one was already converted.
  horizontalMarginInDlu_ = true;
}

void BoxLayout::SetVerticalMargin(int n) {
  verticalMargin_ = n;
  verticalMarginInDlu_ = true;
}

}  // namespace toolkit
