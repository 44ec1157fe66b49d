// A row or a column of items with margins and spacing in dialog units.
//
// Minimum size: the sum of the children's minimums along the main axis, the
// largest across it, plus the gaps and twice the margins (an empty layout is
// 0 x 0, margins or not).
//
// Placement: the extra space (the main-axis size less the minimums of the
// stretched children, the margins and the gaps) is shared by the stretch
// factors: each stretched child grows by (extra / sum of factors) * factor,
// the division truncating before the multiplication. The remainder is left
// unused at the far end. With too little space extra is negative and the
// stretched children shrink, never below 1 pixel; factor 0 keeps its
// minimum. Every child starts at the cross-axis margin and gets the whole
// cross-axis size. Children added without a stretch are neither sized nor
// placed (none of the operations here adds such a child).
//
// Margins and spacing stay dialog units until the first Place with a window
// turns them into pixels with the window's font; the minimum size uses them
// as they are stored, so a window fits twice when it is shown.
#pragma once

#include <memory>

#include "systray/toolkit/layout.h"

namespace toolkit {

class BoxLayout : public Layout {
 public:
  enum Orientation { kHorizontal = 0, kVertical = 1 };

  static std::shared_ptr<BoxLayout> Make(int orientation);

  void ApplySize() override;
  void ApplyPosition() override;
  void ComputeMinSize() override;
  void Place(int x, int y, int width, int height) override;
  std::string_view KindName() const override { return "BoxLayout"; }

  void AddWidget(const std::shared_ptr<Widget>& item, int stretchFactor);
  // An EmptyItem of 1 x 1 dialog units with factor 1.
  void AddStretch();
  // An EmptyItem of n dialog units along the main axis and 1 across, factor 0.
  void AddSpacing(int n);
  // Margins in dialog units, turned into pixels at the next Place.
  void SetHorizontalMargin(int n);
  void SetVerticalMargin(int n);

  int Orientation() const { return orientation_; }
  int VerticalMargin() const { return verticalMargin_; }
  int HorizontalMargin() const { return horizontalMargin_; }
  int Spacing() const { return spacing_; }

 private:
  explicit BoxLayout(int orientation) : orientation_(orientation) {}
  bool IsRow() const { return orientation_ == kHorizontal; }
  void ConvertDialogUnits();

  int orientation_;
  int verticalMargin_ = 0;
  int horizontalMargin_ = 0;
  int spacing_ = 0;
  // True while the value is still in dialog units.
  bool verticalMarginInDlu_ = true;
  bool horizontalMarginInDlu_ = true;
  bool spacingInDlu_ = true;
};

}  // namespace toolkit
