/*
 * Checks the tray icon's logic without creating a TrayIcon: the two text builders, the menu table,
 * the Options window's opener and the debounce of the platform page. Work meant for the loop lands
 * in a plain vector, so a test decides when a scheduled window opens. Time points are passed in as
 * values, so nothing here sleeps.
 */
#include "systray/tray_icon.h"

#include <gtest/gtest.h>

#include <vector>

namespace systray {
namespace {

// Both 0 and -1 count as no port. An empty version alone makes the about text report an inactive
// service, even with port 8080 set, while the port copy still yields 8080.
TEST(TrayIconTest, AboutAndPortTexts) {
  const struct {
    LauncherState state;
    const char* about;
    const char* port;
  } cases[] = {
      {{8080, -1, "1.2.3", "h"}, "Version 1.2.3\nRunning on HTTP port 8080", "8080"},
      {{0, 443, "1.2.3", "h"}, "Version 1.2.3\nRunning on HTTPS port 443", "443"},
      {{8080, 8443, "1.2.3", "h"}, "Version 1.2.3\nRunning on HTTP port 8080\nRunning on HTTPS port 8443", "8080"},
      {{-1, -1, "1.2.3", ""}, "Version 1.2.3", "NotRunning"},
      {{8080, -1, "", "h"}, "Service is currently inactive", "8080"},
      {{}, "Service is currently inactive", "NotRunning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.about);
    EXPECT_EQ(TrayIcon::BuildAboutText(c.state), c.about);
    EXPECT_EQ(TrayIcon::PortText(c.state), c.port);
  }
}

TEST(TrayIconTest, TheMenuInOrder) {
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {1005, "Open Vantorix"}, {0, ""}, {1006, "Options"}, {0, ""}, {1002, "About"}, {1004, "Copy Port Number"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(kTrayMenu[i].command, expected[i].first);
    // A std::string must not be built from a null pointer, so a separator whose text is null
    // compares as empty.
    EXPECT_EQ(kTrayMenu[i].text ? std::string(kTrayMenu[i].text) : std::string(), expected[i].second);
  }
}

TEST(TrayIconTest, OneOptionsWindowAtATime) {
  std::vector<std::function<void()>> later;
  int runs = 0;
  // The runner calls back into the opener it is passed to, through this pointer; it must be set
  // before the first Open.
  OptionsOpener* self = nullptr;
  int innerResult = 0;
  OptionsOpener opener(
      [&] {
        ++runs;
        // Asked again while it is open: no second window.
        innerResult = self->Open(false);
        return 7;
      },
      [&](std::function<void()> work) { later.push_back(std::move(work)); });
  self = &opener;
  EXPECT_EQ(opener.Open(false), 1);
  EXPECT_TRUE(opener.Busy());
  // The opener is busy from the moment the window is scheduled, not just while it runs, so this
  // call adds no second entry.
  EXPECT_EQ(opener.Open(false), 1);
  ASSERT_EQ(later.size(), 1u);
  // Plays the loop's part. The runner's 7 reaches nobody here, as the caller already got 1.
  later.front()();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(innerResult, 1);
  EXPECT_FALSE(opener.Busy());
  // With waiting, the window's result.
  EXPECT_EQ(opener.Open(true), 7);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(opener.Busy());
  // No Options window: 1, nothing scheduled.
  OptionsOpener none({}, [&](std::function<void()> work) { later.push_back(std::move(work)); });
  EXPECT_EQ(none.Open(true), 1);
  // The vector still holds the entry from the first part of the test, so a size of 1 means nothing
  // was added.
  EXPECT_EQ(later.size(), 1u);
}

// Closing reaches the window only while one is open: from inside its run.
TEST(TrayIconTest, CloseReachesOnlyAnOpenOptionsWindow) {
  std::vector<std::function<void()>> later;
  int closes = 0;
  OptionsOpener* self = nullptr;
  OptionsOpener opener(
      [&] {
        self->Close();
        return 0;
      },
      [&](std::function<void()> work) { later.push_back(std::move(work)); }, [&] { ++closes; });
  self = &opener;
  opener.Close();
  EXPECT_EQ(closes, 0);
  // With waiting, the runner has finished by the time Open returns, so its Close has already been
  // counted.
  EXPECT_EQ(opener.Open(true), 0);
  EXPECT_EQ(closes, 1);
  opener.Close();
  EXPECT_EQ(closes, 1);
  // Without a closer nothing is called.
  OptionsOpener none([] { return 0; }, [&](std::function<void()> work) { later.push_back(std::move(work)); });
  none.Close();
}

TEST(TrayIconTest, OpeningIsAcceptedOnceASecond) {
  using Clock = OpenDebounce::Clock;
  const Clock::time_point start{};
  OpenDebounce debounce(start);
  EXPECT_FALSE(debounce.Accept(start + std::chrono::milliseconds(999)));
  EXPECT_TRUE(debounce.Accept(start + std::chrono::milliseconds(1000)));
  EXPECT_FALSE(debounce.Accept(start + std::chrono::milliseconds(1500)));
  // Measured from the accepted 1000 ms, this is 1100 ms later. Had the refused call at 1500 moved
  // the kept time, the gap would be 600 ms and this would fail.
  EXPECT_TRUE(debounce.Accept(start + std::chrono::milliseconds(2100)));
}

}  // namespace
}  // namespace systray
