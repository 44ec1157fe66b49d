#include "launcher/web/operations_as_user.h"

#include <gtest/gtest.h>

#include "launcher/process/user_extension_test_support.h"

namespace {

class OperationsAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    UserExtension::ClearTables();
    process_test::BindHelper("rid-ops", "qvops", platform::CurrentUserName());
  }
  void TearDown() override { UserExtension::ClearTables(); }

  process_test::ScopedRuntimeFolder runtime_;
  const RosetteRequestInfo request_ = process_test::ValidRequest("rid-ops");
};

TEST_F(OperationsAsUser, SenderBuildsTheRequestAndReadsTheReply) {
  process_test::FakeHelper helper("qvops", {"{\"rc\": 0, \"content\": {\"a\": 1}}", "{\"rc\": 0, \"content\": null}"});
  JSON::ValuePtr content;
  auto args = JSON::MakeObject();
  args->Set("action", JSON::MakeString("mkdir", false));
  EXPECT_EQ(Operations::AsUser::RunOperationByUserExtension(request_, "run", args, content), 0);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->ToString(), "{\"a\": 1}");
  EXPECT_EQ(Operations::AsUser::RunOperationByUserExtension(request_, "ping", nullptr, content), 0);
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->IsNull());
  const auto received = helper.Received();
  ASSERT_EQ(received.size(), 2u);
  const std::string cinfo = request_.ToJSON()->ToString();
  EXPECT_EQ(received[0], "{\"op\": \"run\", \"cinfo\": " + cinfo + ", \"args\": [{\"action\": \"mkdir\"}]}");
  EXPECT_EQ(received[1], "{\"op\": \"ping\", \"cinfo\": " + cinfo + ", \"args\": null}");
}

TEST_F(OperationsAsUser, ResultCodes) {
  struct Case {
    std::string reply;
    std::int32_t code;
  };
  const Case cases[] = {
      {"{\"rc\": 0, \"content\": {\"pid\": \"1\"}}", 0},
      {"{\"rc\": 14, \"content\": null}", 14},
      {"{\"rc\": 0}", 3},
      {"{\"rc\": \"0\", \"content\": {}}", 3},
      {"{\"rc\": 99999999999, \"content\": {}}", 3},
      {"[0]", 3},
      {"{\"rc\": 0, \"content\": [1]}", 3},  // ExecuteCmd wants an Object
      {process_test::FakeHelper::kHangUp, 2},
  };
  for (const auto& c : cases) {
    process_test::FakeHelper helper("qvops", {c.reply});
    JSON::ValuePtr answer;
    EXPECT_EQ(Operations::AsUser::ExecuteCmd(request_, {{"cmd", JSON::MakeArray()}}, answer), c.code) << c.reply;
    EXPECT_EQ(static_cast<bool>(answer), c.code == 0) << c.reply;
  }
  UserExtension::ClearTables();
  JSON::ValuePtr answer;
  EXPECT_EQ(Operations::AsUser::ExecuteCmd(request_, {}, answer), 2);
}

TEST_F(OperationsAsUser, MakeFolderAsksTheHelperAndReadsItsBoolean) {
  struct Case {
    std::string reply;
    std::int32_t code;
    bool created;  // the out value, which starts as true when the code is not 0
  };
  const Case cases[] = {
      {"{\"rc\": 0, \"content\": true}", 0, true},
      {"{\"rc\": 0, \"content\": false}", 0, false},
      {"{\"rc\": 0, \"content\": \"yes\"}", 3, true},
      {"{\"rc\": 5, \"content\": null}", 5, true},
      {process_test::FakeHelper::kHangUp, 2, true},
  };
  for (const auto& c : cases) {
    process_test::FakeHelper helper("qvops", {c.reply});
    bool created = true;
    EXPECT_EQ(Operations::AsUser::MakeFolder(request_, "/home/u/Quorvane", created), c.code) << c.reply;
    EXPECT_EQ(created, c.created) << c.reply;
    const auto received = helper.Received();
    if (!received.empty()) {
      EXPECT_NE(received[0].find("\"args\": [{\"action\": \"mkdir\", \"path\": \"/home/u/Quorvane\"}]"), std::string::npos)
          << received[0];
    }
  }
  bool created = true;
  EXPECT_EQ(Operations::AsUser::MakeFolder(request_, "", created), 0);
  EXPECT_FALSE(created);
}

TEST_F(OperationsAsUser, CallWebServiceSendsTheCallAndReadsAText) {
  struct Case {
    std::string reply;
    std::int32_t code;
    std::string response;  // starts as "unchanged"
  };
  const Case cases[] = {
      {"{\"rc\": 0, \"content\": \"<html/>\"}", 0, "<html/>"},
      {"{\"rc\": 0, \"content\": {}}", 3, "unchanged"},
      {"{\"rc\": 7, \"content\": null}", 7, "unchanged"},
  };
  for (const auto& c : cases) {
    process_test::FakeHelper helper("qvops", {c.reply});
    std::string response = "unchanged";
    EXPECT_EQ(Operations::AsUser::CallWebService(request_, "http://127.0.0.1:1/iframe", "", response, false), c.code)
        << c.reply;
    EXPECT_EQ(response, c.response) << c.reply;
  }
  process_test::FakeHelper helper("qvops", {"{\"rc\": 0, \"content\": \"\"}", "{\"rc\": 0, \"content\": \"\"}"});
  std::string response;
  Operations::AsUser::CallWebService(request_, "https://p.example/ws", "", response, false);
  Operations::AsUser::CallWebService(request_, "https://p.example/ws", "a=1", response, true);
  const auto received = helper.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[0].find("\"args\": [{\"action\": \"CallWS\", \"arg\": null, \"url\": \"https://p.example/ws\"}]"),
            std::string::npos)
      << received[0];
  EXPECT_NE(received[1].find("\"args\": [{\"action\": \"CallWS\", \"arg\": \"a=1\", \"url\": \"https://p.example/ws\", "
                             "\"auth\": true}]"),
            std::string::npos)
      << received[1];
}

}  // namespace
