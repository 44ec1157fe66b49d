/*
 * Runs the panel's sizing functions over tables of inputs and expected numbers. The client size
 * cases go through real environment variables: a scoped object sets them, the settings are read
 * afresh, and the result is computed from a DPI and a made-up page measure. The other cases pass
 * their values straight to the functions for start size, size values, script answers, window
 * placement, keep-above and show delay. No browser, window or monitor is needed.
 */
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_sizing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

// Sets the size variables of one case and unsets the others; unsets all at
// the end.
class SizeEnvironment {
 public:
  // Goes through all of kNames rather than just the given values, so a variable left over from the
  // caller's environment or an earlier case cannot change the result.
  explicit SizeEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      const auto it = values.find(name);
      if (it != values.end()) {
        setenv(name, it->second.c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~SizeEnvironment() {
    for (const char* name : kNames) unsetenv(name);
  }

 private:
  // Has to list each variable that ZYLSysDlgReadSizeSettings reads; one left out would neither be
  // set for a case nor cleared after it.
  static constexpr const char* kNames[] = {"ZYLSysDlgWidth", "ZYLSysDlgHeight", "ZYLSysDlgAutoSize",
                                           "ZYLSysDlgBorderWidth", "ZYLSysDlgBorderHeight"};
};

ZYLSysDlgPageMeasure Measured(int width, int height) {
  ZYLSysDlgPageMeasure measure;
  measure.measured = true;
  measure.scrollWidth = width;
  measure.scrollHeight = height;
  return measure;
}

// The page's client size from the environment, the DPI and the measured
// element.
TEST(ZYLSysDlgSizing, ClientSizeTable) {
  // Expected sizes include the border only under auto-size. At 96 DPI, 400 x 300 gives 430 x 330,
  // and 200 x 201 gives 665 + 30 = 695 by 201 + 30 = 231, since the threshold must be exceeded. At
  // 144 DPI with borders 7 and 9, 400 x 400 gives 600 + 7 = 607 by 600 + 9 = 609.
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    unsigned dpi;
    ZYLSysDlgPageMeasure measure;
    int width;
    int height;
  } cases[] = {
      {"the pair, unscaled and without borders",
       {{"ZYLSysDlgWidth", "800"}, {"ZYLSysDlgHeight", "500"}, {"ZYLSysDlgAutoSize", "1"}}, 144, Measured(300, 300),
       800, 500},
      {"height only: auto-size decides", {{"ZYLSysDlgHeight", "500"}, {"ZYLSysDlgAutoSize", "1"}}, 96,
       Measured(400, 300), 430, 330},
      {"height only, no auto-size: the default", {{"ZYLSysDlgHeight", "500"}}, 144, Measured(400, 300), 619, 665},
      {"a pair that is not sizes does not count", {{"ZYLSysDlgWidth", "abc"}, {"ZYLSysDlgHeight", "500"}}, 96,
       Measured(0, 0), 619, 665},
      {"a measured element of 150 px: 665 plus the border", {{"ZYLSysDlgAutoSize", "1"}},
       96, Measured(150, 150), 695, 695},
      {"exactly 200 is not beyond 200", {{"ZYLSysDlgAutoSize", "1"}}, 96, Measured(200, 201), 695, 231},
      {"scaled at 144 DPI with the default border 45", {{"ZYLSysDlgAutoSize", "1"}}, 144, Measured(400, 100), 645,
       1043},
      {"borders of the environment, unscaled",
       {{"ZYLSysDlgAutoSize", "1"}, {"ZYLSysDlgBorderWidth", "7"}, {"ZYLSysDlgBorderHeight", "9"}}, 144,
       Measured(400, 400), 607, 609},
      {"a border that is not a number: the default",
       {{"ZYLSysDlgAutoSize", "1"}, {"ZYLSysDlgBorderWidth", "-5"}, {"ZYLSysDlgBorderHeight", "x"}}, 96,
       Measured(400, 400), 430, 430},
      {"nothing measured: the fall-back", {{"ZYLSysDlgAutoSize", "1"}}, 96, ZYLSysDlgPageMeasure(), 695, 695},
      {"no variable: 619 x 665 unscaled", {}, 192, Measured(1000, 1000), 619, 665},
  };
  for (const auto& c : cases) {
    // Must live until the settings are read in the next statement; its destructor clears the
    // variables before the next case.
    const SizeEnvironment env(c.env);
    // Reads the environment directly, because ZYLSysDlgSizeSettingsOnce would keep the first
    // case's settings for all later ones.
    const ZYLSysDlgPageSize size = ZYLSysDlgSizeForPage(ZYLSysDlgReadSizeSettings(), c.dpi, c.measure);
    EXPECT_EQ(size.width, c.width) << c.name;
    EXPECT_EQ(size.height, c.height) << c.name;
    // The DPIs in the table are 96, 144 and 192, for which this division is exact: 100, 150 and
    // 200.
    EXPECT_EQ(size.scalePercent, static_cast<int>(c.dpi * 100 / 96)) << c.name;
  }
}

TEST(ZYLSysDlgSizing, StartSizeAndSizeValues) {
  EXPECT_EQ(ZYLSysDlgStartSize(96).width, 619);
  EXPECT_EQ(ZYLSysDlgStartSize(96).height, 665);
  // 619 * 144 / 96 is 928.5 and 665 * 144 / 96 is 997.5, so these two lines also pin down that
  // halves round up.
  EXPECT_EQ(ZYLSysDlgStartSize(144).width, 929);
  EXPECT_EQ(ZYLSysDlgStartSize(144).height, 998);
  const struct {
    const char* text;
    int value;
  } values[] = {{"1", 1}, {"665", 665}, {"100000", 100000}, {"100001", -1}, {"0", -1}, {"", -1}, {"-1", -1},
                {" 5", -1}, {"5px", -1}, {"99999999999999999999999", -1}};
  for (const auto& v : values) EXPECT_EQ(ZYLSysDlgSizeValue(v.text), v.value) << v.text;
}

// The measuring script's answer, and hostile ones.
TEST(ZYLSysDlgSizing, MeasureAnswers) {
  // The last two answers are 305 and 400 bytes long, so they are refused by the 256-byte limit
  // before the parser sees the padding or the deep nesting.
  const struct {
    std::string answer;
    bool measured;
    int width;
    int height;
  } cases[] = {
      {"[150,320]", true, 150, 320},
      {" [ 0 , 0 ] ", true, 0, 0},
      {"[100000,1]", true, 100000, 1},
      {"[100001,1]", false, 0, 0},
      {"[-1,5]", false, 0, 0},
      {"[1.5,5]", false, 0, 0},
      {"[\"1\",5]", false, 0, 0},
      {"[1,2,3]", false, 0, 0},
      {"{\"w\":1}", false, 0, 0},
      {"", false, 0, 0},
      {"[1,", false, 0, 0},
      {"[1," + std::string(300, ' ') + "2]", false, 0, 0},
      {std::string(200, '[') + std::string(200, ']'), false, 0, 0},
  };
  for (const auto& c : cases) {
    // Starts from a filled measure so that a refused answer is shown to clear the old 7 x 7 and
    // not merely to return false.
    ZYLSysDlgPageMeasure measure = Measured(7, 7);
    EXPECT_EQ(ZYLSysDlgReadMeasure(c.answer, &measure), c.measured) << c.answer;
    EXPECT_EQ(measure.measured, c.measured) << c.answer;
    EXPECT_EQ(measure.scrollWidth, c.width) << c.answer;
    EXPECT_EQ(measure.scrollHeight, c.height) << c.answer;
  }
}

// Placement on the work area: frame added, cut to the area, centred.
TEST(ZYLSysDlgSizing, PlacementTable) {
  // The area starts at y = 32, so a placement that forgot to add the area's origin would fail.
  const platform::BrowserRect area{0, 32, 1920, 1048};
  const platform::BrowserRect current{5, 6, 640, 480};
  // With the frame of 10 on each side, 619 x 665 becomes 629 x 675, placed at (1920 - 629) / 2 =
  // 645 and 32 + (1048 - 675) / 2 = 218, halves cut off. A lone -1 becomes -1 + 10 = 9 wide.
  const struct {
    const char* name;
    int width;
    int height;
    platform::BrowserRect area;
    platform::BrowserRect placed;
  } cases[] = {
      {"fits: frame added, centred", 619, 665, area, {645, 218, 629, 675}},
      {"wider and higher than the area: cut and centred", 3000, 2000, area, {0, 32, 1920, 1048}},
      {"only higher: cut in height", 600, 5000, area, {655, 32, 610, 1048}},
      {"a second monitor's area", 400, 300, {1920, 0, 1280, 1024}, {2355, 357, 410, 310}},
      {"both -1 keep the window's size", -1, -1, area, {640, 316, 640, 480}},
      {"one -1 alone is a size", -1, 100, area, {955, 501, 9, 110}},
  };
  for (const auto& c : cases) {
    const platform::BrowserRect placed = ZYLSysDlgPlaceWindow(c.width, c.height, 10, 10, current, c.area);
    EXPECT_EQ(placed.x, c.placed.x) << c.name;
    EXPECT_EQ(placed.y, c.placed.y) << c.name;
    EXPECT_EQ(placed.width, c.placed.width) << c.name;
    EXPECT_EQ(placed.height, c.placed.height) << c.name;
  }
}

TEST(ZYLSysDlgSizing, KeepAboveAndShowDelay) {
  EXPECT_TRUE(ZYLSysDlgKeepAbove(0x00040008u, kZYLSysDlgNoStyle));
  EXPECT_TRUE(ZYLSysDlgKeepAbove(0, 0x8u));
  EXPECT_FALSE(ZYLSysDlgKeepAbove(0x00040000u, kZYLSysDlgNoStyle));  // nothing kept is not every bit
  EXPECT_FALSE(ZYLSysDlgKeepAbove(0, 0x00040000u));
  // Text that is not a number falls back to 200, whereas a number that is too large is held at
  // 60000, even one with more digits than an integer can hold.
  const struct {
    const char* value;
    unsigned delay;
  } delays[] = {{nullptr, 200}, {"", 200}, {"0", 200}, {"abc", 200}, {"12abc", 200}, {"-5", 200},
                {"1", 1},       {"750", 750}, {"60000", 60000}, {"60001", 60000}, {"99999999999999999999999", 60000}};
  // A null pointer must not be streamed as text, hence the substitute word in the failure message.
  for (const auto& d : delays) EXPECT_EQ(ZYLSysDlgShowDelay(d.value), d.delay) << (d.value ? d.value : "unset");
}

}  // namespace
