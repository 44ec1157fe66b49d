#include "platform/clock.h"

#include <gtest/gtest.h>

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

}  // namespace
