/*
 * Checks the account lookups against the user database of the machine the tests run on. An unknown
 * name or id gives an empty optional, so lookups are asserted before their fields are read. Only
 * the test of group membership creates an account of its own.
 */
#include "platform/user.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/user_test_support.h"

namespace {

TEST(PlatformUser, RootIsKnownByNameAndId) {
  const auto byName = platform::FindUserByName("root");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->uid, 0u);
  EXPECT_EQ(byName->home, "/root");
  const auto byId = platform::FindUserById(0);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->name, "root");
}

TEST(PlatformUser, UnknownNamesGiveNothing) {
  EXPECT_FALSE(platform::FindUserByName(""));
  EXPECT_FALSE(platform::FindUserByName("no-such-user-qv"));
  EXPECT_FALSE(platform::FindGroupId("no-such-group-qv"));
  // The id still fits 32 bits but lies above the signed range; the test relies on no account
  // having it.
  EXPECT_FALSE(platform::FindUserById(4000000000u));
}

TEST(PlatformUser, CreatedAccountHasItsGroups) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  EXPECT_EQ(account->home, user.Home());
  EXPECT_NE(account->uid, 0u);
  const auto extra = platform::FindGroupId(user.SupplementaryGroup());
  ASSERT_TRUE(extra);
  const auto groups = platform::GroupsOfUser(*account);
  ASSERT_FALSE(groups.empty());
  // The primary group comes first; the extra one may stand anywhere in the list.
  EXPECT_EQ(groups.front(), account->gid);
  EXPECT_NE(std::find(groups.begin(), groups.end(), *extra), groups.end());
}

TEST(PlatformUser, CurrentProcessIdentity) {
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(platform::CurrentUserId(), geteuid());
  const auto account = platform::FindUserById(geteuid());
  ASSERT_TRUE(account);
  EXPECT_EQ(platform::CurrentUserName(), account->name);
  // Outside a login session (a test run, a service) the id is 0.
  EXPECT_TRUE(platform::CurrentSessionId().has_value());
  // Both sides are optionals: the check above makes sure that this is not two empty ones being
  // equal.
  EXPECT_EQ(platform::SessionIdOfProcess(platform::CurrentProcessId()), platform::CurrentSessionId());
  EXPECT_FALSE(platform::SessionIdOfProcess(0).has_value());
  EXPECT_FALSE(platform::SessionUserId(4000000000u).has_value());
}

}  // namespace
