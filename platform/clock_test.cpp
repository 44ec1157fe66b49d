#include "platform/clock.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <string>

#include "platform/environment.h"

namespace {

TEST(Clock, FollowsTheTimeZoneOfTheProcess) {
  std::string previous;
  platform::GetEnvironmentVariable("TZ", previous);
  std::tm local{};
  platform::SetEnvironmentVariable("TZ", "Europe/Berlin");
  ASSERT_TRUE(platform::ToLocalTime(1721044800, local));  // 2024-07-15 12:00 UTC
  EXPECT_EQ(local.tm_hour, 14);
  EXPECT_GT(local.tm_isdst, 0);
  EXPECT_EQ(local.tm_gmtoff, 7200);
  platform::SetEnvironmentVariable("TZ", "UTC");
  ASSERT_TRUE(platform::ToLocalTime(1721044800, local));
  EXPECT_EQ(local.tm_hour, 12);
  EXPECT_EQ(local.tm_isdst, 0);
  platform::SetEnvironmentVariable("TZ", previous);
}

// The zone rules are read once, and again at the first call after TZ
// changed, whether through the environment layer or directly.
TEST(Clock, ReadsTheZoneOnlyWhenItMayHaveChanged) {
  std::string previous;
  const bool hadZone = platform::GetEnvironmentVariable("TZ", previous);
  std::tm local{};
  platform::SetEnvironmentVariable("TZ", "Europe/Berlin");
  ASSERT_TRUE(platform::ToLocalTime(1721044800, local));
  EXPECT_EQ(local.tm_hour, 14);
  std::uint64_t reads = platform::ZoneReads();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(platform::ToLocalTime(1721044800 + i, local));
  }
  EXPECT_EQ(platform::ZoneReads(), reads);
  {
    const auto lock = platform::LockEnvironment();
    ::setenv("TZ", "UTC", 1);
  }
  ASSERT_TRUE(platform::ToLocalTime(1721044800, local));
  EXPECT_EQ(local.tm_hour, 12);
  EXPECT_EQ(platform::ZoneReads(), reads + 1);
  // Unset: the system's zone, read once and then at most once a minute.
  platform::SetEnvironmentVariable("TZ", "");
  ASSERT_TRUE(platform::ToLocalTime(1721044800, local));
  reads = platform::ZoneReads();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(platform::ToLocalTime(1721044800 + i, local));
  }
  EXPECT_LE(platform::ZoneReads(), reads + 1);
  platform::SetEnvironmentVariable("TZ", hadZone ? previous : "");
}

}  // namespace
