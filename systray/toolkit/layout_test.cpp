/*
 * Checks how a layout keeps its children and when it creates, destroys and fits, using fakes that
 * count the calls instead of making controls. Most tests build a small tree, give the root a
 * window and call Create, then change the tree and compare the counters. The spacer test uses the
 * real EmptyItem, since the conversion of its size is what matters there.
 */
#include "systray/toolkit/layout.h"

#include <gtest/gtest.h>

#include "systray/toolkit/box_layout.h"
#include "systray/toolkit/empty_item.h"
#include "systray/toolkit/layout_test_support.h"

namespace {

using toolkit::BoxLayout;
using toolkit_test::FakeItem;
using toolkit_test::FakeWindow;

TEST(Layout, SameItemAddedTwiceStaysOneEntryWithItsFirstStretch) {
  const auto layout = BoxLayout::Make(BoxLayout::kHorizontal);
  const auto item = FakeItem::Make(10, 10);
  layout->AddWidget(item, 1);
  layout->AddWidget(item, 5);
  ASSERT_EQ(layout->Children().size(), 1u);
  // The second call asked for 5; the entry and its stretch are those of the first call.
  EXPECT_EQ(item->Stretch()->factor, 1);
  EXPECT_EQ(item->Parent(), layout);
}

TEST(Layout, ItemsAddedBeforeTheWindowAreCreatedWhenItArrives) {
  const auto window = std::make_shared<FakeWindow>();
  const auto root = BoxLayout::Make(BoxLayout::kVertical);
  const auto inner = BoxLayout::Make(BoxLayout::kHorizontal);
  const auto item = FakeItem::Make(10, 10);
  inner->AddWidget(item, 1);
  root->AddWidget(inner, 1);
  // With no window in the tree, adding makes no controls and asks for no fit.
  EXPECT_EQ(item->creates, 0);
  EXPECT_EQ(window->fits, 0);

  // The window must come before Create, as items look it up when they are created.
  root->SetWindow(window);
  root->Create();
  EXPECT_EQ(item->creates, 1);
  EXPECT_EQ(item->window, window.get());
  // Controls are made in their layout's container: the client area.
  EXPECT_EQ(inner->ParentHwnd(), window->ClientArea());
  EXPECT_EQ(inner->GetWindow(), window);

  // From now on an added item is created at once and the window fitted.
  const auto later = FakeItem::Make(5, 5);
  inner->AddWidget(later, 0);
  EXPECT_EQ(later->creates, 1);
  EXPECT_EQ(later->window, window.get());
  // Exactly one fit, from the late item: SetWindow and Create on the root do not fit the window
  // themselves.
  EXPECT_EQ(window->fits, 1);
}

TEST(Layout, ParentHwndGoesDownTheTree) {
  const auto window = std::make_shared<FakeWindow>();
  const auto page = BoxLayout::Make(BoxLayout::kVertical);
  const auto item = FakeItem::Make(10, 10);
  page->AddWidget(item, 1);
  page->SetWindow(window);
  // Only the address of this variable serves, as a handle that differs from the fake window's
  // client area.
  int pageContainer = 0;
  const auto container = reinterpret_cast<toolkit::NativeHandle>(&pageContainer);
  // Comes after SetWindow, which would otherwise put the client area back as the container.
  page->SetParentHwnd(container);
  EXPECT_EQ(page->ParentHwnd(), container);
  EXPECT_EQ(item->container, container);
  // Added later: the layout's container, not the window's.
  const auto later = FakeItem::Make(1, 1);
  page->AddWidget(later, 0);
  // Add hands down the window first and the layout's own container second, so the container set
  // above wins.
  EXPECT_EQ(later->container, container);
}

TEST(Layout, ItemMovedToAnotherLayoutIsDestroyedAndCreatedAgain) {
  const auto window = std::make_shared<FakeWindow>();
  const auto root = BoxLayout::Make(BoxLayout::kVertical);
  const auto first = BoxLayout::Make(BoxLayout::kHorizontal);
  const auto second = BoxLayout::Make(BoxLayout::kHorizontal);
  const auto other = FakeItem::Make(3, 3);
  const auto item = FakeItem::Make(10, 10);
  first->AddWidget(other, 0);
  first->AddWidget(item, 1);
  root->AddWidget(first, 1);
  root->AddWidget(second, 1);
  root->SetWindow(window);
  root->Create();
  ASSERT_EQ(item->creates, 1);

  second->AddWidget(item, 2);
  // One destroy for leaving the first layout, and a second create because the new layout already
  // has its window.
  EXPECT_EQ(item->destroys, 1);
  EXPECT_EQ(item->creates, 2);
  EXPECT_EQ(item->Parent(), second);
  EXPECT_EQ(item->Stretch()->factor, 2);
  ASSERT_EQ(first->Children().size(), 1u);
  EXPECT_EQ(first->Children()[0], other);
  // The sibling that stays behind keeps its controls; only the moved item is touched.
  EXPECT_EQ(other->destroys, 0);
  ASSERT_EQ(second->Children().size(), 1u);
}

TEST(Layout, MovedSpacerKeepsItsSize) {
  // A spacer's size is dialog units: created again in its new place, it has
  // the same pixels, not its pixels taken as dialog units once more.
  const auto window = std::make_shared<FakeWindow>(16, 7);
  const auto root = BoxLayout::Make(BoxLayout::kVertical);
  const auto first = BoxLayout::Make(BoxLayout::kVertical);
  const auto second = BoxLayout::Make(BoxLayout::kVertical);
  root->AddWidget(first, 1);
  root->AddWidget(second, 1);
  const auto spacer = toolkit::EmptyItem::Make(8, 8);
  first->AddWidget(spacer, 0);
  root->SetWindow(window);
  root->Create();
  // Four horizontal units make one character width and eight vertical units one font height: 8 * 7
  // / 4 = 14 and 8 * 16 / 8 = 16.
  EXPECT_EQ(spacer->MinWidth(), 14);
  EXPECT_EQ(spacer->MinHeight(), 16);
  // The move runs Create again. Starting from the pixels would give a height of 16 * 16 / 8 = 32
  // instead of 16.
  second->AddWidget(spacer, 0);
  EXPECT_EQ(spacer->MinWidth(), 14);
  EXPECT_EQ(spacer->MinHeight(), 16);
}

TEST(Layout, RemoveOfANonChildChangesNothing) {
  const auto layout = BoxLayout::Make(BoxLayout::kHorizontal);
  const auto child = FakeItem::Make(10, 10);
  const auto stranger = FakeItem::Make(10, 10);
  layout->AddWidget(child, 1);
  layout->Remove(stranger);
  // Remove looks the item up among its own children first, so a stranger is not even destroyed.
  EXPECT_EQ(stranger->destroys, 0);
  ASSERT_EQ(layout->Children().size(), 1u);

  layout->Remove(child);
  EXPECT_EQ(child->destroys, 1);
  EXPECT_TRUE(layout->Children().empty());
  // Once removed, the item counts as a stranger: the second call returns early and the destroy
  // count stays at 1.
  layout->Remove(child);
  EXPECT_EQ(child->destroys, 1);
}

TEST(Layout, ItemsOfALayoutKeepTheirOrderWhenOneIsRemoved) {
  const auto layout = BoxLayout::Make(BoxLayout::kHorizontal);
  const auto a = FakeItem::Make(1, 1);
  const auto b = FakeItem::Make(1, 1);
  const auto c = FakeItem::Make(1, 1);
  for (const auto& item : {a, b, c}) {
    layout->AddWidget(item, 0);
  }
  // Taking out the middle one shows both sides: a stays first and c moves up from place 2 to place
  // 1.
  layout->Remove(b);
  ASSERT_EQ(layout->Children().size(), 2u);
  EXPECT_EQ(layout->Children()[0], a);
  EXPECT_EQ(layout->Children()[1], c);
}

}  // namespace
