/*
 * Checks the operations sent to a user's helper by running each one against a scripted helper on a
 * named pipe and comparing both directions: the request text that arrives, and the code and
 * out-values made of the reply. The main fixture binds one request id to one pipe name, so a call
 * made with that request reaches whichever FakeHelper is listening at that moment. A test scripts
 * the replies, makes the calls, then reads what was received. The bindings are shared process
 * state, which is why both fixtures clear them before and after. The second fixture repeats the
 * exchange with a real log file to see what is written there.
 */
#include "launcher/web/operations_as_user.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "launcher/core/core_test_support.h"
#include "launcher/core/logger.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/user.h"

namespace {

class OperationsAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops bindings an earlier test may have left, so that the one made next is the only route to
    // a helper.
    UserExtension::ClearTables();
    // The id must be the one request_ is built from, and the pipe name the one the FakeHelper
    // objects listen on. If the two drift apart, the calls no longer meet their scripted helper.
    process_test::BindHelper("rid-ops", "qvops", platform::CurrentUserName());
  }
  void TearDown() override { UserExtension::ClearTables(); }

  // As a member it exists before SetUp binds the helper and is destroyed only after TearDown, so
  // it spans the whole life of the bindings and pipes.
  process_test::ScopedRuntimeFolder runtime_;
  const RosetteRequestInfo request_ = process_test::ValidRequest("rid-ops");
};

TEST_F(OperationsAsUser, SenderBuildsTheRequestAndReadsTheReply) {
  // One reply for each of the two calls below, used in order: the Object answers "run", the null
  // answers "ping".
  process_test::FakeHelper helper("qvops", {"{\"rc\": 0, \"content\": {\"a\": 1}}", "{\"rc\": 0, \"content\": null}"});
  JSON::ValuePtr content;
  auto args = JSON::MakeObject();
  args->Set("action", JSON::MakeString("mkdir", false));
  EXPECT_EQ(Operations::AsUser::RunOperationByUserExtension(request_, "run", args, content), 0);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->ToString(), "{\"a\": 1}");
  // No argument at all is sent as "args": null. That differs from an argument whose value is null,
  // which is sent as [null], as the "url" case with an empty string shows further down.
  EXPECT_EQ(Operations::AsUser::RunOperationByUserExtension(request_, "ping", nullptr, content), 0);
  ASSERT_TRUE(content);
  // The pointer is set and holds a JSON Null. A null content is thus a valid answer here, distinct
  // from a reply without "content", which gives 3.
  EXPECT_TRUE(content->IsNull());
  const auto received = helper.Received();
  ASSERT_EQ(received.size(), 2u);
  const std::string cinfo = request_.ToJSON()->ToString();
  // The single argument travels wrapped in an array, so the Object {"action": "mkdir"} arrives as
  // a list of one element.
  EXPECT_EQ(received[0], "{\"op\": \"run\", \"cinfo\": " + cinfo + ", \"args\": [{\"action\": \"mkdir\"}]}");
  EXPECT_EQ(received[1], "{\"op\": \"ping\", \"cinfo\": " + cinfo + ", \"args\": null}");
}

TEST_F(OperationsAsUser, ResultCodes) {
  struct Case {
    std::string reply;
    std::int32_t code;
  };
  // The code is judged before the content: 14 comes back unchanged although its content is null,
  // while a zero code without content gives 3. The value 99999999999 lies above 2147483647, the
  // largest 32-bit signed number, so it must be refused with 3 instead of being cut down to some
  // other code.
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
    // Built inside the loop, so each helper is gone before the next one takes the same pipe name.
    process_test::FakeHelper helper("qvops", {c.reply});
    JSON::ValuePtr answer;
    EXPECT_EQ(Operations::AsUser::ExecuteCmd(request_, {{"cmd", JSON::MakeArray()}}, answer), c.code) << c.reply;
    // The answer may be set only together with code 0. The row with [1] matters most: the exchange
    // itself worked, yet the Array must not reach the caller.
    EXPECT_EQ(static_cast<bool>(answer), c.code == 0) << c.reply;
  }
  // The request is still valid here; only its binding is gone, and that alone must give 2.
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
    // Starting from true separates a value left alone from one set to false: after code 3, 5 or 2
    // it must still be true, after a false answer it must have changed.
    bool created = true;
    EXPECT_EQ(Operations::AsUser::MakeFolder(request_, "/home/u/Quorvane", created), c.code) << c.reply;
    EXPECT_EQ(created, c.created) << c.reply;
    const auto received = helper.Received();
    // The hang-up row is allowed to record no request, and indexing an empty list would be
    // undefined behaviour.
    if (!received.empty()) {
      EXPECT_NE(received[0].find("\"args\": [{\"action\": \"mkdir\", \"path\": \"/home/u/Quorvane\"}]"), std::string::npos)
          << received[0];
    }
  }
  bool created = true;
  // The loop's helpers no longer exist at this point, so a 0 can only come from the early answer
  // for an empty path, which also overwrites the true set just above.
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
  // The second part looks at the requests instead of the replies, so both answers are the same
  // harmless empty text and the returned codes are not examined.
  process_test::FakeHelper helper("qvops", {"{\"rc\": 0, \"content\": \"\"}", "{\"rc\": 0, \"content\": \"\"}"});
  std::string response;
  Operations::AsUser::CallWebService(request_, "https://p.example/ws", "", response, false);
  Operations::AsUser::CallWebService(request_, "https://p.example/ws", "a=1", response, true);
  const auto received = helper.Received();
  ASSERT_EQ(received.size(), 2u);
  // An empty argument is sent as null, and without authentication the "auth" key is left out
  // altogether; it is not sent as false.
  EXPECT_NE(received[0].find("\"args\": [{\"action\": \"CallWS\", \"arg\": null, \"url\": \"https://p.example/ws\"}]"),
            std::string::npos)
      << received[0];
  // With authentication the key is added after "url". Key order is part of the comparison, since
  // the text is matched as it stands.
  EXPECT_NE(received[1].find("\"args\": [{\"action\": \"CallWS\", \"arg\": \"a=1\", \"url\": \"https://p.example/ws\", "
                             "\"auth\": true}]"),
            std::string::npos)
      << received[1];
}

// The exact bytes each operation writes on the helper's pipe: "op", the
// caller's web session as "cinfo", and one argument value.
TEST_F(OperationsAsUser, RequestBytesOfEveryOperation) {
  const std::string cinfo = request_.ToJSON()->ToString();
  // Wraps an argument's text in the common request form, so that a row below spells out only what
  // differs. The argument text must already contain its array brackets.
  const auto envelope = [&](const std::string& op, const std::string& argument) {
    return "{\"op\": \"" + op + "\", \"cinfo\": " + cinfo + ", \"args\": " + argument + "}";
  };
  struct Case {
    std::function<std::int32_t()> call;
    std::string reply;
    std::string sent;
  };
  // Out-values shared by the lambdas, which hold them by reference. Their contents are not
  // compared here; this test looks at the return code and the sent bytes.
  bool flag = false;
  std::string text;
  JSON::ValuePtr value;
  const MediaInfo media("https://cdn.example/m.zip", "m.zip", "0123456789abcdef0123456789abcdef", 1234, "md5", "",
                        "Medium", false, "20260101T000000Z");
  // Some rows fix less obvious rules. ExecuteCmd is given "wait" before "cmd" but sends "cmd"
  // first, because the map sorts its keys. A delete with no destination is sent with a null "dest"
  // and is not refused. The unknown file operation 7 is passed on as it is. The largest 64-bit
  // wparam keeps all its digits because the numbers travel as strings.
  const Case cases[] = {
      {[&] { return Operations::AsUser::CallWebService(request_, "https://p.example/ws", "a=\"1\"", text, true); },
       "{\"rc\": 0, \"content\": \"ok\"}",
       envelope("run", "[{\"action\": \"CallWS\", \"arg\": \"a=\\\"1\\\"\", \"url\": \"https://p.example/ws\", "
                       "\"auth\": true}]")},
      {[&] { return Operations::AsUser::CheckFile(request_, "/opt/app/bin/run", 1, 5, flag); },
       "{\"rc\": 0, \"content\": true}",
       envelope("run", "[{\"action\": \"checkFile\", \"path\": \"/opt/app/bin/run\", \"kind\": 1, \"access\": 5}]")},
      {[&] { return Operations::AsUser::ExecuteCmd(request_, {{"wait", JSON::MakeTrue()}, {"cmd", JSON::MakeArray()}}, value); },
       "{\"rc\": 0, \"content\": {\"pid\": \"12\"}}",
       envelope("run", "[{\"action\": \"Execute\", \"cmd\": [], \"wait\": true}]")},
      {[&] {
         // DownloadMedia replaces this value with the helper's path, so it needs a variable. The
         // request must carry the value from before the call, "/home/u/dl", and not the answer's
         // "/home/u/dl/m.zip".
         std::string output = "/home/u/dl";
         std::int32_t rc = -1;
         return Operations::AsUser::DownloadMedia(request_, output, media, rc, 10, 90);
       },
       "{\"rc\": 0, \"content\": {\"rc\": 0, \"output\": \"/home/u/dl/m.zip\"}}",
       envelope("run", "[{\"action\": \"DownloadMedia\", \"dest\": \"/home/u/dl\", \"mi\": " +
                           media.ToJSON()->ToString() + ", \"proglow\": 10, \"proghigh\": 90}]")},
      {[&] { return Operations::AsUser::MakeFolder(request_, "/home/u/dir", flag); },
       "{\"rc\": 0, \"content\": false}",
       envelope("run", "[{\"action\": \"mkdir\", \"path\": \"/home/u/dir\"}]")},
      {[&] { return Operations::AsUser::MakeShortcut(request_, {"/opt/app/run", "", "-x"}, "App", "", "/i.ico", -2); },
       "{\"rc\": 0, \"content\": 0}",
       envelope("run", "[{\"action\": \"mkshortcut\", \"cmd\": [\"/opt/app/run\", null, \"-x\"], \"scName\": \"App\", "
                       "\"scDesc\": null, \"iconPath\": \"/i.ico\", \"iconIndex\": -2}]")},
      {[&] { return Operations::AsUser::ProcessFile(request_, 1, "/tmp/a", "", flag); },
       "{\"rc\": 0, \"content\": true}",
       envelope("run", "[{\"action\": \"processFile\", \"type\": 1, \"src\": \"/tmp/a\", \"dest\": null}]")},
      {[&] { return Operations::AsUser::ProcessFile(request_, 7, "/tmp/a", "/tmp/b", flag); },
       "{\"rc\": 0, \"content\": false}",
       envelope("run", "[{\"action\": \"processFile\", \"type\": 7, \"src\": \"/tmp/a\", \"dest\": \"/tmp/b\"}]")},
      {[&] { return Operations::AsUser::PostMessageToWindow(request_, "VqLauncherTray", 1038, 0, -1); },
       "{\"rc\": 0, \"content\": null}",
       envelope("postStatus", "[{\"wnd\": \"VqLauncherTray\", \"label\": \"1038\", \"lparam\": \"-1\", "
                              "\"wparam\": \"0\"}]")},
      {[&] { return Operations::AsUser::PostMessageToWindow(request_, "", 16, 18446744073709551615ull, 0); },
       "{\"rc\": 0, \"content\": [1]}",
       envelope("postStatus", "[{\"wnd\": null, \"label\": \"16\", \"lparam\": \"0\", "
                              "\"wparam\": \"18446744073709551615\"}]")},
      {[&] { return Operations::AsUser::RunOperationByUserExtension(request_, "url", JSON::MakeString("", true), value); },
       "{\"rc\": 0, \"content\": 1}", envelope("url", "[null]")},
      {[&] {
         return Operations::AsUser::RunOperationByUserExtension(request_, "url", JSON::MakeString("https://s.example", true),
                                                                value);
       },
       "{\"rc\": 0, \"content\": 1}", envelope("url", "[\"https://s.example\"]")},
  };
  for (const auto& c : cases) {
    process_test::FakeHelper helper("qvops", {c.reply});
    // Each row's reply has the kind of content its operation accepts, so any code other than 0
    // means that the exchange or the reading went wrong.
    EXPECT_EQ(c.call(), 0) << c.sent;
    const auto received = helper.Received();
    // Exactly one request per call. The assertion also stops the test before an empty list is
    // indexed.
    ASSERT_EQ(received.size(), 1u) << c.sent;
    EXPECT_EQ(received[0], c.sent);
  }
}

// The reply table: what each operation makes of the helper's answers.
TEST_F(OperationsAsUser, RepliesGiveThePartsCodes) {
  bool flag = true;
  // Kept across the whole table: a failing CallWebService that wrote to it would show in the
  // comparison after the loops.
  std::string text = "unchanged";
  JSON::ValuePtr value;
  // The arguments are chosen so that no operation takes its early answer for an empty path; each
  // has to reach the helper.
  const std::map<std::string, std::function<std::int32_t()>> operations = {
      {"CallWebService", [&] { return Operations::AsUser::CallWebService(request_, "https://p/ws", "", text, false); }},
      {"CheckFile", [&] { return Operations::AsUser::CheckFile(request_, "/p", 0, 0, flag); }},
      {"ExecuteCmd", [&] { return Operations::AsUser::ExecuteCmd(request_, {}, value); }},
      {"MakeFolder", [&] { return Operations::AsUser::MakeFolder(request_, "/p", flag); }},
      {"MakeShortcut", [&] { return Operations::AsUser::MakeShortcut(request_, {"/p"}, "n", "d", "/i", 0); }},
      {"ProcessFile", [&] { return Operations::AsUser::ProcessFile(request_, 0, "/a", "/b", flag); }},
      {"PostMessageToWindow", [&] { return Operations::AsUser::PostMessageToWindow(request_, "w", 1, 0, 0); }},
  };
  struct Case {
    std::string reply;
    std::map<std::string, std::int32_t> codes;  // operations not named give `others`
    std::int32_t others;
  };
  // PostMessageToWindow appears in every row with code 0 and a content, since it accepts any kind.
  // MakeShortcut separates two failures: a content that is no number gives 3, while a number other
  // than the integer 0, such as -2147024891 or 1.5, gives 128. The row {"rc": -5} shows that a
  // non-zero code needs no content.
  const Case cases[] = {
      {"{\"rc\": \"0\", \"content\": true}", {}, 3},
      {"{\"content\": true}", {}, 3},
      {"{\"rc\": 17, \"content\": true}", {}, 17},
      {"{\"rc\": -5}", {}, -5},
      {"{\"rc\": 0}", {}, 3},
      {"[0, 1]", {}, 3},
      {"{\"rc\": 0, \"content\": null}", {{"PostMessageToWindow", 0}}, 3},
      {"{\"rc\": 0, \"content\": \"\"}", {{"PostMessageToWindow", 0}}, 3},  // an empty text reads as null
      {"{\"rc\": 0, \"content\": \"text\"}", {{"PostMessageToWindow", 0}, {"CallWebService", 0}}, 3},
      {"{\"rc\": 0, \"content\": true}", {{"PostMessageToWindow", 0}, {"CheckFile", 0}, {"MakeFolder", 0}, {"ProcessFile", 0}}, 3},
      {"{\"rc\": 0, \"content\": {}}", {{"PostMessageToWindow", 0}, {"ExecuteCmd", 0}}, 3},
      {"{\"rc\": 0, \"content\": 0}", {{"PostMessageToWindow", 0}, {"MakeShortcut", 0}}, 3},
      {"{\"rc\": 0, \"content\": -2147024891}", {{"PostMessageToWindow", 0}, {"MakeShortcut", 128}}, 3},
      {"{\"rc\": 0, \"content\": 1.5}", {{"PostMessageToWindow", 0}, {"MakeShortcut", 128}}, 3},
      {process_test::FakeHelper::kHangUp, {}, 2},
  };
  for (const auto& c : cases) {
    for (const auto& [name, call] : operations) {
      process_test::FakeHelper helper("qvops", {c.reply});
      // The row is const, so operator[], which may insert, cannot be used; count() guards at(),
      // which would throw for a missing name.
      const auto expected = c.codes.count(name) ? c.codes.at(name) : c.others;
      EXPECT_EQ(call(), expected) << name << " " << c.reply;
    }
  }
  EXPECT_EQ(text, "text");  // set only by the one reply that carried a String
  UserExtension::ClearTables();
  // With the bindings cleared, every operation must report 2 through its own path, including those
  // that turn other results into codes of their own.
  for (const auto& [name, call] : operations) EXPECT_EQ(call(), 2) << name;
}

TEST_F(OperationsAsUser, DownloadMediaReadsTheDownloadsCodeAndPathEachOnItsOwn) {
  struct Case {
    std::string reply;
    std::int32_t code;
    std::int32_t downloadRc;  // starts as -1
    std::string output;       // starts as "/wanted"
  };
  // Two codes are in play: the outer "rc" is the exchange's, the inner one the download's. With an
  // inner 154 the call still gives 0 and 154 goes to downloadRc. A missing inner part gives 3, yet
  // the part that is present is still taken, as in the third row, where "/got" arrives while
  // downloadRc stays -1. With the outer code 17 the content is ignored, although it is complete.
  const Case cases[] = {
      {"{\"rc\": 0, \"content\": {\"rc\": 0, \"output\": \"/got\"}}", 0, 0, "/got"},
      {"{\"rc\": 0, \"content\": {\"rc\": 154, \"output\": \"/got\"}}", 0, 154, "/got"},
      {"{\"rc\": 0, \"content\": {\"output\": \"/got\"}}", 3, -1, "/got"},
      {"{\"rc\": 0, \"content\": {\"rc\": 4}}", 3, 4, "/wanted"},
      {"{\"rc\": 0, \"content\": {\"rc\": \"4\", \"output\": 5}}", 3, -1, "/wanted"},
      {"{\"rc\": 0, \"content\": [1]}", 3, -1, "/wanted"},
      {"{\"rc\": 17, \"content\": {\"rc\": 0, \"output\": \"/got\"}}", 17, -1, "/wanted"},
  };
  for (const auto& c : cases) {
    process_test::FakeHelper helper("qvops", {c.reply});
    std::string output = "/wanted";
    // A start value that none of the replies contains, so that an untouched variable can be
    // recognised.
    std::int32_t downloadRc = -1;
    EXPECT_EQ(Operations::AsUser::DownloadMedia(request_, output, MediaInfo(), downloadRc, 0, 100), c.code) << c.reply;
    EXPECT_EQ(downloadRc, c.downloadRc) << c.reply;
    EXPECT_EQ(output, c.output) << c.reply;
  }
}

TEST_F(OperationsAsUser, EmptyPathsAreAnsweredWithoutTheHelper) {
  // The scripted reply would answer true. A call that wrongly went out would therefore show twice,
  // in the flag and in the list of received requests.
  process_test::FakeHelper helper("qvops", {"{\"rc\": 0, \"content\": true}"});
  bool flag = true;
  EXPECT_EQ(Operations::AsUser::CheckFile(request_, "", 0, 0, flag), 0);
  EXPECT_FALSE(flag);
  // Set back to true before each call, or the false left by the previous one would hide a missing
  // write.
  flag = true;
  EXPECT_EQ(Operations::AsUser::ProcessFile(request_, 0, "", "/b", flag), 15);
  EXPECT_FALSE(flag);
  flag = true;
  // Type 2 is a move, which needs a destination. The same empty destination is accepted for a
  // delete, as the request table shows.
  EXPECT_EQ(Operations::AsUser::ProcessFile(request_, 2, "/a", "", flag), 15);
  EXPECT_FALSE(flag);
  EXPECT_TRUE(helper.Received().empty());
}

// Every line about a request or a reply goes to the log file with the
// user's tickets masked.
class OperationsAsUserLog : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    std::filesystem::create_directories(MainData());
    // The level has to be on disk before InitFoldersAndConfig runs, and the logger is started
    // after that. Without the detailed lines in the file, a search for tickets would prove little.
    core_testing::WriteFile(MainData() + "/launcher.conf", "LOGLEVEL=internal\n");
    InitFoldersAndConfig();
    // A fatal failure in SetUp keeps the test body from running, so the log is not read when there
    // is no logger.
    ASSERT_TRUE(Logger::Init("ops_test", "", ""));
    UserExtension::ClearTables();
    process_test::BindHelper("rid-log", "qvopslog", platform::CurrentUserName());
  }
  void TearDown() override {
    UserExtension::ClearTables();
    core_testing::CoreTest::TearDown();
  }
  process_test::ScopedRuntimeFolder runtime_;
};

TEST_F(OperationsAsUserLog, TicketsInRequestsAndRepliesAreMasked) {
  // The same ticket is sent along every route a text can take: the session data, the URL, the
  // argument, the window name and the helper's reply.
  const std::string ticket = "TGT-42-abcdefghijklmnopqrstuvwxyz0123456789-cas";
  RosetteRequestInfo request = process_test::ValidRequest("rid-log");
  request.casTgc = ticket;
  process_test::FakeHelper helper("qvopslog", {"{\"rc\": 0, \"content\": \"" + ticket + "\"}",
                                               "{\"rc\": 0, \"content\": \"" + ticket + "\"}"});
  std::string response;
  EXPECT_EQ(Operations::AsUser::CallWebService(request, "https://p.example/ws?t=" + ticket, "ticket=" + ticket,
                                               response, true),
            0);
  // Masking concerns the log only; the caller gets the reply's text whole.
  EXPECT_EQ(response, ticket);
  EXPECT_EQ(Operations::AsUser::PostMessageToWindow(request, ticket, 1, 0, 0), 0);
  const auto received = helper.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[0].find(ticket), std::string::npos);  // the helper needs it
  const std::string log = core_testing::ReadFile(Logger::GetFilePath());
  // These two lines show that the exchange was really logged. Otherwise the check for the missing
  // ticket would also pass on an empty file.
  EXPECT_NE(log.find("[Operations::AsUser::RunOperationByUserExtension] Result object: "), std::string::npos);
  EXPECT_NE(log.find("[Operations::AsUser::CallWebService] Call successful: "), std::string::npos);
  // Searching for the ticket's beginning also catches a line where only its tail was masked.
  EXPECT_EQ(log.find("TGT-42"), std::string::npos) << log;
}

}  // namespace
