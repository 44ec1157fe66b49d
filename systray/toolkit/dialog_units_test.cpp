#include "systray/toolkit/dialog_units.h"

#include <gtest/gtest.h>

#include "systray/toolkit/layout_test_support.h"
#include "systray/toolkit/toolkit_window.h"

namespace {

TEST(DialogUnits, ConvertWithTheFontsHeightAndAverageWidth) {
  struct Case {
    int height;
    int charWidth;
    int n;
    int average;  // ((52 * charWidth / 26) + 1) / 2
    int x;        // n * average / 4
    int y;        // n * height / 8
  };
  // At average 7, -3 units give -21 / 4 = -5; rounding down would give -6.
  const Case cases[] = {
      {16, 7, 1, 7, 1, 2},      {16, 7, 4, 7, 7, 8},       {16, 7, 50, 7, 87, 100},
      {13, 6, 14, 6, 21, 22},   {15, 8, 200, 8, 400, 375}, {16, 7, 0, 7, 0, 0},
      {16, 7, -3, 7, -5, -6},  // truncation toward zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << "/" << c.charWidth << " n=" << c.n);
    const toolkit_test::FakeFont font(c.height, c.charWidth);
    EXPECT_EQ(toolkit::AverageCharWidth(font), c.average);
    EXPECT_EQ(toolkit::DluToPixelsX(font, c.n), c.x);
    EXPECT_EQ(toolkit::DluToPixelsY(font, c.n), c.y);
  }
}

TEST(DialogUnits, AverageWidthRoundsTheHalfWidthUp) {
  // The 52 letters 350 pixels wide: 350 / 26 = 13, (13 + 1) / 2 = 7.
  class Font : public toolkit::FontMetrics {
   public:
    int TextHeight() const override { return 8; }
    // Any other text measures 0, which would make the average (0 + 1) / 2 = 0 and fail the test.
    int TextWidth(std::string_view text) const override { return text == toolkit::kAverageWidthLetters ? 350 : 0; }
  };
  EXPECT_EQ(toolkit::AverageCharWidth(Font()), 7);
}

class Listener : public toolkit::CommandListener {
 public:
  void OnCommand(int code) override { codes.push_back(code); }
  std::vector<int> codes;
};

TEST(CommandTable, IdsStartAt1024AndAreNeverReused) {
  toolkit_test::FakeWindow window;
  const auto first = std::make_shared<Listener>();
  const auto second = std::make_shared<Listener>();
  EXPECT_EQ(window.AllocateCommandId(first), 1024);
  EXPECT_TRUE(window.RouteCommand(1024, toolkit::kClickedCode));
  EXPECT_EQ(first->codes, std::vector<int>{0});

  window.ReleaseCommandId(1024);
  // The listener is still alive here, so it is the release alone that stops the routing.
  EXPECT_FALSE(window.RouteCommand(1024, toolkit::kClickedCode));
  EXPECT_EQ(first->codes.size(), 1u);
  // Although 1024 is free again, the count goes on, so a late command for it can't reach the
  // second listener.
  EXPECT_EQ(window.AllocateCommandId(second), 1025);

  // 1023 and 1026 lie just outside the ids handed out so far.
  for (const int id : {0, 1023, 1026, -1}) {
    EXPECT_FALSE(window.RouteCommand(id, 0)) << id;
    window.ReleaseCommandId(id);  // ignored
  }
  // Also shows that the ignored releases left 1025 in place.
  EXPECT_TRUE(window.RouteCommand(1025, toolkit::kKillFocusCode));
  EXPECT_EQ(second->codes, std::vector<int>{0x200});
}

}  // namespace
