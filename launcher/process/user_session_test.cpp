/*
 * Exercises the record's text and JSON forms, then the look-ups against login sessions supplied by
 * a fake provider. UseSessions installs the fake and TearDown removes it, so a test that installs
 * none works with the machine's own sessions. Many checks read the logger's backlog, because a
 * bare false does not tell which refusal was hit. The account tests rely on the machine having the
 * users root and nobody.
 */
#include "launcher/process/user_session.h"

#include <gtest/gtest.h>

#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "platform/session.h"

namespace {

// A text that does not parse fails the test here, with the text in the message, rather than later
// as a puzzling FromJSON refusal.
JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  EXPECT_TRUE(driver.Parse(text)) << text;
  return driver.GetRoot();
}

// Matches any part of a backlog line, so callers can leave out prefixes and variable parts.
bool LogHas(const std::string& text) {
  for (const auto& line : Logger::GetBacklogForTests()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class UserSessionTest : public ::testing::Test {
 protected:
  // An empty backlog at the start keeps lines logged by an earlier test from satisfying LogHas.
  void SetUp() override { Logger::ResetForTests(); }
  void TearDown() override {
    platform::SetSessionProvider(nullptr);
    Logger::ResetForTests();
  }
  static platform::LoginSession Session(std::uint32_t id, const std::string& user, const std::string& state,
                                        const std::string& kind = "user", const std::string& seat = "seat0") {
    const auto account = platform::FindUserByName(user);
    // The uid has to be the user's real one, since GetAccount goes from uid to account. A name
    // without an account gets 65000 instead.
    return {id, account ? account->uid : 65000u, user, kind, state, seat};
  }
  static void UseSessions(std::vector<platform::LoginSession> sessions) {
    platform::SetSessionProvider(std::make_shared<platform::FakeSessionProvider>(std::move(sessions)));
  }
};

TEST_F(UserSessionTest, EmptyRecordAndTextForms) {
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

TEST_F(UserSessionTest, JsonFormRoundTrip) {
  // The id is one below kNoSession and needs all 32 bits, so a signed or narrower conversion on
  // the way would show up in the text.
  const UserSession session(4294967294u, "ann");
  EXPECT_EQ(session.ToJSONString(), R"({"user_name": "ann", "session_id": "4294967294"})");
  UserSession back;
  ASSERT_TRUE(UserSession::FromJSON(session.ToJSON(), back));
  EXPECT_EQ(back.ToString(), "session<4294967294|ann>");
  // An empty name is written as null, which the reader refuses.
  EXPECT_EQ(UserSession(3, "").ToJSONString(), R"({"user_name": null, "session_id": "3"})");
  EXPECT_FALSE(UserSession::FromJSON(UserSession(3, "").ToJSON(), back));
}

TEST_F(UserSessionTest, FromJsonRefusals) {
  struct Case {
    const char* json;
    const char* line;
  } cases[] = {
      {"[1]", "Invalid UserSession Object: Incorrect JSON value type!"},
      {R"({"session_id": "3"})", "missing attribute [user_name]"},
      {R"({"user_name": "a", "session_id": 3})", "missing attribute [session_id]"},
      {R"({"user_name": "a", "session_id": "abc"})", "invalid attribute [session_id] [abc]"},
      {R"({"user_name": "a", "session_id": "-1"})", "invalid attribute [session_id] [-1]"},
      {R"({"user_name": "a", "session_id": "123456789012345678901234567890"})", "invalid attribute [session_id]"},
      {R"({"user_name": "a", "session_id": "4294967296"})", "invalid attribute [session_id]"},
  };
  // Each case has a single defect and must produce its own log line. The last one, 4294967296, is
  // the first number that no longer fits in 32 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Logger::ResetForTests();
    // Starting from a filled record shows that a refusal leaves the caller's value alone; an empty
    // one could not tell.
    UserSession session(9, "kept");
    EXPECT_FALSE(UserSession::FromJSON(Parse(c.json), session));
    EXPECT_EQ(session.ToString(), "session<9|kept>");
    EXPECT_TRUE(LogHas(c.line));
  }
  UserSession session;
  EXPECT_FALSE(UserSession::FromJSON(nullptr, session));
  EXPECT_TRUE(LogHas("[UserSession::FromJSON] Invalid UserSession Object: NULL JSON value!"));
  // Both missing members are reported.
  Logger::ResetForTests();
  EXPECT_FALSE(UserSession::FromJSON(Parse("{}"), session));
  EXPECT_TRUE(LogHas("missing attribute [user_name]"));
  EXPECT_TRUE(LogHas("missing attribute [session_id]"));
}

TEST_F(UserSessionTest, SessionIdReadsTheLeadingDigits) {
  UserSession session;
  // The two blanks are skipped, 1 and then 12 are read, and the letter a ends the number. The
  // extra member x has no effect.
  ASSERT_TRUE(UserSession::FromJSON(Parse(R"({"user_name": "a", "session_id": "  12abc", "x": 1})"), session));
  EXPECT_EQ(session.GetSessionId(), 12u);
}

// Each case lists the provider's sessions, the name filter and the expected outcome; id is
// compared only when a session should be found. The first case drops session 1 for its state and
// session 3 for its class, leaving 2. In the filtered case only nobody's session 5 passes, so
// having two active sessions is no longer ambiguous.
TEST_F(UserSessionTest, ActiveSessionChoice) {
  struct Case {
    const char* name;
    std::vector<platform::LoginSession> sessions;
    std::string filter;
    bool found;
    std::uint32_t id;
    const char* line;
  } cases[] = {
      {"one active among others", {Session(1, "root", "online"), Session(2, "root", "active"),
                                   Session(3, "root", "active", "greeter")}, "", true, 2, "unique active session"},
      {"two active", {Session(2, "root", "active"), Session(5, "nobody", "active")}, "", false, 0,
       "Multiple active sessions found! Unsupported execution context."},
      {"two active, filtered", {Session(2, "root", "active"), Session(5, "nobody", "active")}, "nobody", true, 5,
       "not selected as it belongs to the user <root>"},
      {"filter is case-sensitive", {Session(2, "root", "active")}, "Root", false, 0, "No active session found!"},
      // logind reports a remote login (no seat) as active too.
      {"a seat session beside an SSH session", {Session(2, "root", "active", "user", ""),
                                                Session(5, "nobody", "active")}, "", true, 5, "unique active session"},
      {"only SSH sessions", {Session(2, "root", "active", "user", "")}, "", false, 0, "No active session found!"},
      {"the machine's own seat first", {Session(2, "root", "active", "user", "seat1"), Session(5, "nobody", "active")},
       "", true, 5, "unique active session"},
      {"none active", {Session(2, "root", "closing")}, "", false, 0, "No active session found!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logger::ResetForTests();
    UseSessions(c.sessions);
    UserSession session;
    EXPECT_EQ(UserSession::GetActiveSession(session, c.filter), c.found);
    // The record starts out empty and a failed search does not touch it, so its validity must
    // equal the returned value.
    EXPECT_EQ(session.IsValid(), c.found);
    if (c.found) {
      EXPECT_EQ(session.GetSessionId(), c.id);
    }
    EXPECT_TRUE(LogHas(c.line));
  }
}

TEST_F(UserSessionTest, UserNameOfASession) {
  UseSessions({Session(4, "root", "active")});
  std::string name;
  EXPECT_TRUE(UserSession::FindUserNameFromSessionId(4, name));
  EXPECT_EQ(name, "root");
  // Session 5 is not in the fake's list, so the look-up fails and logs the number itself as the
  // label.
  EXPECT_FALSE(UserSession::FindUserNameFromSessionId(5, name));
  EXPECT_TRUE(LogHas("Failed to retrieve the username for session id: [5]"));
  // The calling process's own session is labelled "CURRENT"; the fake maps
  // no process, so it is session 0, which it does not list.
  EXPECT_FALSE(UserSession::FindUserNameFromSessionId(0xFFFFFFFFu, name));
  EXPECT_TRUE(LogHas("Failed to retrieve the username for session id: [CURRENT]"));
}

TEST_F(UserSessionTest, AccountOfTheSessionUser) {
  // A session the provider knows gives its logged-on user, whatever the
  // record names; an unknown one gives the account the record names.
  UseSessions({Session(4, "nobody", "active")});
  // The record says root but session 4 belongs to nobody, so getting nobody proves that the
  // provider wins over the record.
  const auto known = UserSession(4, "root").GetAccount();
  ASSERT_TRUE(known);
  EXPECT_EQ(known->name, "nobody");
  // The fake does not list session 4000000, so the name in the record decides; root is recognised
  // by uid 0.
  const auto named = UserSession(4000000u, "root").GetAccount();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->uid, 0u);
  EXPECT_FALSE(UserSession(4000000u, "no-such-user-qv").GetAccount());
}

TEST_F(UserSessionTest, SessionOfTheRunningProcess) {
  UserSession session;
  // No fake is installed here, so this needs an environment where the running process can be given
  // a session.
  ASSERT_TRUE(UserSession::GetProcessSession(session));
  EXPECT_EQ(session.GetUserName(), platform::CurrentUserName());
  // GetProcessSession gets its id from SessionOfThisProcess; this compares it with what the
  // provider reports for the same process id.
  EXPECT_EQ(session.GetSessionId(),
            platform::CurrentSessionProvider()->SessionOfProcess(platform::CurrentProcessId()).value_or(0xFFFFFFFFu));
  // The user name comes first in the JSON text, so the line can be matched up to there without
  // knowing the session id.
  EXPECT_TRUE(LogHas("[UserSession::GetProcessSession] Current session object: {\"user_name\": \"" +
                     platform::CurrentUserName() + "\""));
}

}  // namespace
