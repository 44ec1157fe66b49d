#include "Sysweld/KX0MT.m/qal_sys_sh_connection_shares.h"

#include <gtest/gtest.h>

namespace {

// A foreign account gets its share and no more, and a place given back can
// be taken again; the own account and other accounts are not touched by it;
// an unknown owner is one foreign account.
TEST(QALSysSHConnectionShares, EachForeignAccountHoldsItsShare) {
  QALSysSHConnectionShares shares(1000, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(shares.TryTake(2000));
  EXPECT_FALSE(shares.TryTake(2000));
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(shares.TryTake(1000));
  EXPECT_TRUE(shares.TryTake(3000));
  shares.Give(2000);
  EXPECT_TRUE(shares.TryTake(2000));
  EXPECT_FALSE(shares.TryTake(2000));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(shares.TryTake(kQALSysSHUnknownAccount));
  EXPECT_FALSE(shares.TryTake(kQALSysSHUnknownAccount));
  shares.Give(4000);  // never taken: nothing changes
  EXPECT_TRUE(shares.TryTake(3000));
}

}  // namespace
