#include "launcher/web/caller_shares.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t kOwn = 4242;

TEST(CallerShares, OneAccountGetsItsShareAndNoMore) {
  CallerShares shares({3, 2, 3}, kOwn);
  struct Step {
    std::uint32_t uid;
    bool mayWait;
    bool taken;
  } steps[] = {
      {1000, true, true},   {1000, true, true},
      {1000, true, false},  // its waits are used up
      {1000, false, true},
      {1000, false, false},  // all its requests are used up
      {1001, false, true},  // another account still gets one
      {1001, true, true},
      {1002, true, false},  // the waits of all accounts are used up
      {1002, false, true},  {0, false, true}, {0, false, true}, {0, false, true}, {0, false, true},
      {kOwn, false, true},  {kOwn, false, true}, {kOwn, false, true}, {kOwn, false, true},
      {0, true, false},  // root too is held to the waits of all
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.uid) + (step.mayWait ? " wait" : " quick"));
    EXPECT_EQ(shares.TryTake(step.uid, step.mayWait), step.taken);
  }
  shares.Give(1000, true);
  EXPECT_TRUE(shares.TryTake(1002, true));  // a freed wait goes to anyone
  EXPECT_FALSE(shares.TryTake(1000, true));
  EXPECT_TRUE(shares.TryTake(1000, false));
  EXPECT_FALSE(shares.TryTake(1000, false));
}

TEST(CallerShares, ATakenShareComesBackOnce) {
  CallerShares shares({1, 1, 1}, kOwn);
  ASSERT_TRUE(shares.TryTake(7, true));
  {
    CallerShares::Taken taken(shares, 7, true);
    taken.Release();
    ASSERT_TRUE(shares.TryTake(7, true));  // back at Release ...
  }  // ... and not a second time at the end
  EXPECT_FALSE(shares.TryTake(8, true));
  EXPECT_FALSE(shares.TryTake(7, false));
}

}  // namespace
