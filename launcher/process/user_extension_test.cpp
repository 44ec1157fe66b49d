/*
 * Checks how web session ids resolve to bound extensions, and how RunOperation trades one JSON
 * message for one reply over a pipe. The binding tables are static and shared by the whole
 * process, so the fixture empties them before and after each test. FakeHelper plays the other end
 * of the pipe inside the fixture's private runtime folder.
 */
#include "launcher/process/user_extension.h"

#include <gtest/gtest.h>

#include "launcher/foundation/json_driver.h"
#include "launcher/process/user_extension_test_support.h"

namespace {

class UserExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override { UserExtension::ClearTables(); }
  void TearDown() override { UserExtension::ClearTables(); }
  // Being a member, the folder exists before SetUp and outlives both TearDown and any FakeHelper
  // local to a test body.
  process_test::ScopedRuntimeFolder runtime_;
};

TEST_F(UserExtensionTest, LookUpsFollowTheBindings) {
  EXPECT_FALSE(UserExtension::FindByRosetteId(RosetteRequestInfo("rid-a")));
  UserSession session;
  EXPECT_FALSE(UserExtension::GetSessionOfRosetteId("rid-a", session));
  auto extension = std::make_shared<UserExtension>(UserSession(9, "ann"), "pipe-a");
  UserExtension::Bind("rid-a", extension);
  UserExtension::Bind("rid-b", extension);
  EXPECT_EQ(UserExtension::FindByRosetteId(RosetteRequestInfo("rid-a")), extension);
  EXPECT_EQ(UserExtension::FindByRosetteId(RosetteRequestInfo("rid-b")), extension);
  ASSERT_TRUE(UserExtension::GetSessionOfRosetteId("rid-b", session));
  EXPECT_EQ(session.ToString(), "session<9|ann>");
}

TEST_F(UserExtensionTest, RunOperationExchangesOneMessage) {
  // FakeHelper serves one connection per reply, so these three replies answer the three calls
  // below in order.
  process_test::FakeHelper helper("qvue", {"{\"rc\": 0, \"content\": true}", "", "not json"});
  UserExtension extension(UserSession(4000000u, platform::CurrentUserName()), "qvue");
  auto operation = JSON::MakeObject();
  operation->Set("op", JSON::MakeString("run", false));
  JSON::ValuePtr reply;
  ASSERT_TRUE(extension.RunOperation(operation, reply));
  EXPECT_EQ(reply->ToString(), "{\"rc\": 0, \"content\": true}");
  EXPECT_FALSE(extension.RunOperation(operation, reply));  // empty answer
  EXPECT_FALSE(extension.RunOperation(operation, reply));  // no JSON in it
  // The two failed calls delivered their message as well, so they failed on the answer and not on
  // sending.
  EXPECT_EQ(helper.Received(), (std::vector<std::string>(3, "{\"op\": \"run\"}")));
  EXPECT_FALSE(extension.RunOperation(nullptr, reply));
}

TEST_F(UserExtensionTest, RunOperationForAnUnknownUserFails) {
  JSON::ValuePtr reply;
  UserExtension unknownUser(UserSession(4000000u, "no-such-user-qv"), "qvnobody");
  EXPECT_FALSE(unknownUser.RunOperation(JSON::MakeObject(), reply));
}

}  // namespace
