#include "launcher/process/user_session.h"

#include <gtest/gtest.h>

namespace {

TEST(UserSession, EmptyRecordAndTextForms) {
  const UserSession empty;
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ(empty.GetSessionId(), 0xFFFFFFFFu);
  EXPECT_EQ(empty.ToString(), "session<N/A>");
  EXPECT_FALSE(empty.GetAccount());
  const UserSession session(7, "ann");
  const UserSession copy(session);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.ToString(), "session<7|ann>");
}

TEST(UserSession, AccountOfTheNamedUser) {
  // A session logind does not know: the account is the one the record names.
  const auto account = UserSession(4000000u, "root").GetAccount();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->uid, 0u);
  EXPECT_FALSE(UserSession(4000000u, "no-such-user-qv").GetAccount());
}

TEST(UserSession, SessionOfTheRunningProcess) {
  UserSession session;
  UserSession::GetProcessSession(session);
  ASSERT_TRUE(session.IsValid());
  EXPECT_EQ(session.GetUserName(), platform::CurrentUserName());
  EXPECT_EQ(session.GetSessionId(), platform::CurrentSessionId().value_or(0xFFFFFFFFu));
}

}  // namespace
