#include "launcher/foundation/toolbox_time.h"

#include <gtest/gtest.h>

#include <regex>

#include "launcher/foundation/toolbox_env.h"

namespace {

// Sets TZ for one test and puts the previous value back.
class FixedTimeZone {
 public:
  explicit FixedTimeZone(const std::string& zone) : previous_(ToolBox::GetEnv("TZ")) { ToolBox::SetEnv("TZ", zone); }
  ~FixedTimeZone() { ToolBox::SetEnv("TZ", previous_); }

 private:
  std::string previous_;
};

constexpr std::int64_t kTicks = 10'000'000;
// 2024-01-15 12:00:00 UTC and 2024-07-15 12:00:00 UTC.
constexpr std::int64_t kWinter = 1705320000;
constexpr std::int64_t kSummer = 1721044800;

TEST(ToolBoxTime, ZoneOffsetAndDaylightSavingLetter) {
  struct Case {
    std::string zone;
    std::int64_t seconds;
    std::string expected;
  };
  const Case cases[] = {
      {"Europe/Paris", kWinter, "2024_01_15-130000.000+0100s"},
      {"Europe/Paris", kSummer, "2024_07_15-140000.000+0200d"},
      {"UTC", kSummer, "2024_07_15-120000.000+0000s"},
      {"America/New_York", kWinter, "2024_01_15-070000.000-0500s"},
      {"America/New_York", kSummer, "2024_07_15-080000.000-0400d"},
      {"Asia/Kolkata", kWinter, "2024_01_15-173000.000+0530s"},
  };
  for (const auto& c : cases) {
    FixedTimeZone zone(c.zone);
    EXPECT_EQ(ToolBox::FormatTime(c.seconds * kTicks, true, true, "%Y_%m_%d-%H%M%S"), c.expected) << c.zone;
  }
}

TEST(ToolBoxTime, Milliseconds) {
  FixedTimeZone zone("UTC");
  EXPECT_EQ(ToolBox::FormatTime(kWinter * kTicks + 1'230'000, false, true, "%H%M%S"), "120000.123");
  EXPECT_EQ(ToolBox::FormatTime(kWinter * kTicks + 70'000, false, true, "%H%M%S"), "120000.007");
  EXPECT_EQ(ToolBox::FormatTime(kWinter * kTicks + 9'999, false, true, "%H%M%S"), "120000.000");
  EXPECT_EQ(ToolBox::FormatTime(std::optional<std::int64_t>(kWinter), true, "%Y_%m_%d"), "2024_01_15.000");
  EXPECT_EQ(ToolBox::FormatTime(std::optional<std::int64_t>(kWinter), false, "%Y_%m_%d"), "2024_01_15");
  EXPECT_EQ(ToolBox::FormatTime(kWinter * kTicks, false, false, ""), "");
  const std::string now = ToolBox::FormatTime(std::nullopt, true, true, "%Y_%m_%d-%H%M%S");
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}_\d\d_\d\d-\d{6}\.\d{3}\+0000s)"))) << now;
}

TEST(ToolBoxTime, TimerAccumulatesRuns) {
  ToolBox::Timer stopped;
  EXPECT_EQ(stopped.ToString(), "[duration: 0.000000 ms]");
  EXPECT_EQ(stopped.Stop(), 0);
  EXPECT_EQ(stopped.GetStartTime(), 0);

  ToolBox::Timer timer(true);
  EXPECT_GT(timer.GetStartTime(), 0);
  ToolBox::Sleep(2);
  const std::int64_t total = timer.Stop();
  EXPECT_GE(total, 2'000'000);
  // A stopped timer gives the same text on every call and keeps its total.
  const std::string text = timer.ToString();
  EXPECT_EQ(timer.ToString(), text);
  EXPECT_EQ(timer.Stop(), total);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[duration: \d+\.\d{6} ms\])"))) << text;
  EXPECT_NEAR(ToolBox::GetTimestamp(), std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count(),
              2);
}

}  // namespace
