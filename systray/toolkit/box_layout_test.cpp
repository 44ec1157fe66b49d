/*
 * Checks BoxLayout's arithmetic with fake items and a fake window, so that sizes and font metrics
 * are fixed numbers. A test builds a layout, adds children, calls ComputeMinSize or Place and
 * reads the results back from the layout and its children. Where dialog units are to become pixels
 * the layout gets a window first; without one, margins are used as stored. The expected values pin
 * down truncation, shrinking and the moment of conversion.
 */
#include "systray/toolkit/box_layout.h"

#include <gtest/gtest.h>

#include <vector>

#include "systray/toolkit/empty_item.h"
#include "systray/toolkit/layout_test_support.h"

namespace {

using toolkit::BoxLayout;
using toolkit_test::FakeItem;
using toolkit_test::FakeWindow;

// One child of a case. minMain serves as its minimum width and height alike, so the same entry
// works in a row and in a column.
struct ItemCase {
  int minMain;
  int factor;
  int size;      // expected main-axis size
  int position;  // expected main-axis position
};

struct PlaceCase {
  const char* name;
  int orientation;
  int mainSize;
  std::vector<ItemCase> items;
};

// The layout is placed at 10, 20, so a row's first child starts at 10 and a column's at 20. In the
// first case the children get 50 + 60 = 110 and 70 + 2 * 60 = 190, and the second starts at 10 +
// 110 = 120.
TEST(BoxLayoutPlace, SharesTheExtraSpaceByFactors) {
  const PlaceCase cases[] = {
      // free 180, extra / sum 60.
      {"row 300, 50/70 with 1/2", BoxLayout::kHorizontal, 300, {{50, 1, 110, 10}, {70, 2, 190, 120}}},
      {"column 300, 50/70 with 1/2", BoxLayout::kVertical, 300, {{50, 1, 110, 20}, {70, 2, 190, 130}}},
      // extra 100 over three: 33 each, the last ends at 129 of 130.
      {"three of factor 1, extra 100", BoxLayout::kHorizontal, 130, {{10, 1, 43, 10}, {10, 1, 43, 53}, {10, 1, 43, 96}}},
      // extra 50 - 90 = -40 (factor 0 counts in the minimums): each item of
      // factor 1 shrinks by 20; factor 0 keeps 20.
      {"too small: shrink", BoxLayout::kHorizontal, 50, {{40, 1, 20, 10}, {30, 1, 10, 30}, {20, 0, 20, 40}}},
      // extra -30: -15 each takes 5 below 1, so 1; factor 0 keeps 20.
      {"too small: never below 1", BoxLayout::kHorizontal, 0, {{5, 1, 1, 10}, {20, 0, 20, 11}, {5, 1, 1, 31}}},
      {"factor 0 everywhere", BoxLayout::kVertical, 500, {{15, 0, 15, 20}, {25, 0, 25, 35}}},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = BoxLayout::Make(c.orientation);
    std::vector<std::shared_ptr<FakeItem>> items;
    for (const ItemCase& item : c.items) {
      items.push_back(FakeItem::Make(item.minMain, item.minMain));
      layout->AddWidget(items.back(), item.factor);
    }
    // No window: margins and spacing are 0 and stay so.
    const bool row = c.orientation == BoxLayout::kHorizontal;
    layout->Place(10, 20, row ? c.mainSize : 40, row ? 40 : c.mainSize);
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(row ? items[i]->Width() : items[i]->Height(), c.items[i].size);
      EXPECT_EQ(row ? items[i]->X() : items[i]->Y(), c.items[i].position);
      // Across: the whole cross-axis size, from the cross-axis margin.
      EXPECT_EQ(row ? items[i]->Height() : items[i]->Width(), 40);
      EXPECT_EQ(row ? items[i]->Y() : items[i]->X(), row ? 20 : 10);
      EXPECT_EQ(items[i]->places, 1);
    }
  }
}

// Factors play no part in the minimum: the row needs 50 + 70 = 120 by 30. The column takes that
// row as a child, so it is 120 wide and 30 + 30 = 60 high.
TEST(BoxLayoutMinSize, SumsAlongAndTakesTheLargestAcross) {
  const auto row = BoxLayout::Make(BoxLayout::kHorizontal);
  row->AddWidget(FakeItem::Make(50, 30), 1);
  row->AddWidget(FakeItem::Make(70, 10), 0);
  row->ComputeMinSize();
  EXPECT_EQ(row->MinWidth(), 120);
  EXPECT_EQ(row->MinHeight(), 30);

  const auto column = BoxLayout::Make(BoxLayout::kVertical);
  column->AddWidget(FakeItem::Make(50, 30), 1);
  column->AddWidget(row, 1);
  column->ComputeMinSize();
  EXPECT_EQ(column->MinWidth(), 120);
  EXPECT_EQ(column->MinHeight(), 60);
}

// Counted margins would give 2 * 5 = 10 by 2 * 7 = 14. The second half repeats the check with a
// window set.
TEST(BoxLayoutMinSize, EmptyLayoutIsZeroEvenWithMargins) {
  const auto layout = BoxLayout::Make(BoxLayout::kVertical);
  layout->SetHorizontalMargin(5);
  layout->SetVerticalMargin(7);
  layout->ComputeMinSize();
  EXPECT_EQ(layout->MinWidth(), 0);
  EXPECT_EQ(layout->MinHeight(), 0);
  const auto window = std::make_shared<FakeWindow>();
  layout->SetWindow(window);
  layout->Place(0, 0, 100, 100);  // nothing to place: nothing converted
  layout->ComputeMinSize();
  EXPECT_EQ(layout->MinWidth(), 0);
  EXPECT_EQ(layout->MinHeight(), 0);
}

// Follows the margins through storing, converting and setting again. The child's height is its
// minimum 20 plus the extra 100 - 20 - 2 * 8 = 64, so 84; across, it takes 100 - 2 * 7 = 86.
TEST(BoxLayoutMargins, DialogUnitsBecomePixelsAtTheFirstPlace) {
  // Font 16 high, 7 pixels a character: average width ((364 / 26) + 1) / 2
  // = 7, so 4 horizontal units are 7 pixels and 4 vertical ones 8.
  const auto window = std::make_shared<FakeWindow>(16, 7);
  const auto layout = BoxLayout::Make(BoxLayout::kVertical);
  layout->SetHorizontalMargin(4);
  layout->SetVerticalMargin(4);
  const auto item = FakeItem::Make(30, 20);
  layout->AddWidget(item, 1);
  layout->SetWindow(window);
  layout->Create();

  layout->ComputeMinSize();  // still the dialog-unit numbers
  EXPECT_EQ(layout->MinWidth(), 30 + 2 * 4);
  EXPECT_EQ(layout->MinHeight(), 20 + 2 * 4);

  layout->Place(0, 0, 100, 100);
  EXPECT_EQ(layout->HorizontalMargin(), 7);
  EXPECT_EQ(layout->VerticalMargin(), 8);
  EXPECT_EQ(item->X(), 7);
  EXPECT_EQ(item->Y(), 8);
  EXPECT_EQ(item->Width(), 100 - 14);
  EXPECT_EQ(item->Height(), 100 - 16);
  layout->ComputeMinSize();
  EXPECT_EQ(layout->MinWidth(), 30 + 14);
  EXPECT_EQ(layout->MinHeight(), 20 + 16);

  // Converted once: a second Place keeps the pixels.
  layout->Place(0, 0, 100, 100);
  EXPECT_EQ(layout->VerticalMargin(), 8);
  // A margin set again is dialog units again until the next Place.
  layout->SetVerticalMargin(1);
  layout->Place(0, 0, 100, 100);
  EXPECT_EQ(layout->VerticalMargin(), 2);  // 1 * 16 / 8
  // Each margin has its own flag, so setting the vertical one leaves the horizontal pixels alone;
  // converting them again would give 7 * 7 / 4 = 12.
  EXPECT_EQ(layout->HorizontalMargin(), 7);
}

// The 4 is used as it stands: the child gets 30 + (100 - 30 - 2 * 4) = 92.
TEST(BoxLayoutMargins, WithoutAWindowNothingIsConverted) {
  const auto layout = BoxLayout::Make(BoxLayout::kHorizontal);
  layout->SetHorizontalMargin(4);
  const auto item = FakeItem::Make(30, 20);
  layout->AddWidget(item, 1);
  layout->Place(0, 0, 100, 50);
  EXPECT_EQ(layout->HorizontalMargin(), 4);
  EXPECT_EQ(item->X(), 4);
  EXPECT_EQ(item->Width(), 92);
}

// Equal factors give equal growth, not equal widths: 20 + 39 = 59 against 1 + 39 = 40. The two end
// at 99 and the odd pixel stays unused.
TEST(BoxLayoutStretch, AddStretchTakesAnEqualShare) {
  const auto window = std::make_shared<FakeWindow>(16, 7);
  const auto layout = BoxLayout::Make(BoxLayout::kHorizontal);
  const auto item = FakeItem::Make(20, 10);
  layout->AddWidget(item, 1);
  layout->AddStretch();
  layout->SetWindow(window);
  layout->Create();
  const auto& stretch = layout->Children().at(1);
  EXPECT_EQ(stretch->KindName(), "EmptyItem");
  ASSERT_NE(stretch->Stretch(), nullptr);
  EXPECT_EQ(stretch->Stretch()->factor, 1);
  // 1 x 1 dialog units: 1 * 7 / 4 = 1 pixel wide, 1 * 16 / 8 = 2 high.
  EXPECT_EQ(stretch->MinWidth(), 1);
  EXPECT_EQ(stretch->MinHeight(), 2);
  // free 100 - 21 = 79, 39 to each.
  layout->Place(0, 0, 100, 30);
  EXPECT_EQ(item->Width(), 59);
  EXPECT_EQ(stretch->Width(), 40);
  EXPECT_EQ(stretch->X(), 59);
}

// The other dimension is one unit of the other axis: in a row 1 * 16 / 8 = 2 pixels high, in a
// column 1 * 7 / 4 = 1 pixel wide.
TEST(BoxLayoutStretch, AddSpacingRunsAlongTheMainAxisWithFactorZero) {
  const auto window = std::make_shared<FakeWindow>(16, 7);
  for (const int orientation : {BoxLayout::kHorizontal, BoxLayout::kVertical}) {
    const auto layout = BoxLayout::Make(orientation);
    layout->AddSpacing(8);
    layout->SetWindow(window);
    layout->Create();
    const auto& spacer = layout->Children().at(0);
    EXPECT_EQ(spacer->Stretch()->factor, 0);
    // 8 horizontal units are 14 pixels, 8 vertical ones 16; 1 across.
    EXPECT_EQ(spacer->MinWidth(), orientation == BoxLayout::kHorizontal ? 14 : 1);
    EXPECT_EQ(spacer->MinHeight(), orientation == BoxLayout::kHorizontal ? 2 : 16);
  }
}

}  // namespace
