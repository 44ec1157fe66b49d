/*
 * Checks what DataSink sends and logs, by running it against a fake helper that answers with
 * scripted replies and keeps the messages it received. A sink is opened with a create call that
 * yields a token, or with a token given to it; Log then collects records and Push sends them under
 * that token. The tests read the request texts back from the helper and look for the expected
 * lines in the log backlog. Each helper is set up before the sink calls that need its replies,
 * which are listed in the order of the calls.
 */
#include "launcher/install/data_sink.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "launcher/foundation/json_driver.h"
#include "launcher/web/service_standin_test_support.h"

namespace {

constexpr const char* kUrl = "https://monitor.quorvane.com/jsonrpc";

// The "arg" text of each CallWS action the helper received.
std::vector<std::string> Requests(process_test::FakeHelper& helper) {
  std::vector<std::string> texts;
  for (const std::string& message : helper.Received()) {
    JSON::Driver driver;
    EXPECT_TRUE(driver.Parse(message)) << message;
    // The web call is the first element of the message's "args", and its "arg" member holds the
    // JSON-RPC request as a text of its own, so the tests can compare it character by character.
    const JSON::ValuePtr action = driver.GetRoot()->GetMember("args")->GetElement(0);
    EXPECT_EQ(action->GetMember("action")->GetString(), "CallWS");
    EXPECT_EQ(action->GetMember("url")->GetString(), kUrl);
    EXPECT_FALSE(action->GetMember("auth"));
    texts.push_back(action->GetMember("arg")->GetString());
  }
  return texts;
}

// The answer is embedded as an escaped string, so even an answer that is not valid JSON leaves the
// helper's own reply well formed. The failure then shows up where the sink parses the content.
std::string Reply(const std::string& answer) { return "{\"rc\": 0, \"content\": " + JSON::EscapeString(answer) + "}"; }

// The request text with its id replaced by "ID", after checking the id's form
// under the pinned time zone.
std::string WithoutId(const std::string& request) {
  // The pinned zone has no summer time, so the offset is -0500s on whatever day the test runs.
  static const std::regex id(R"(^\{"id": "\d{4}_\d{2}_\d{2}-\d{6}-0500s", )");
  EXPECT_TRUE(std::regex_search(request, id)) << request;
  return std::regex_replace(request, id, "{\"id\": \"ID\", ");
}

class DataSinkTest : public service_test::BoundHelperTest {
 protected:
  DataSinkTest() : BoundHelperTest("rid-ds", "qvds", "EST5") {}
  // The assertion on Init returns only from this function: a test that calls it goes on after a
  // failure, though it is reported as failed.
  void Configure(const std::string& normal) {
    InitFoldersAndConfig();
    std::filesystem::create_directories(MainData());
    core_testing::WriteFile(MainData() + "/launcher.conf", normal);
    Config::ResetForTests();
    ASSERT_TRUE(Config::Init(MainData() + "/launcher.conf"));
  }

  const RosetteRequestInfo request_ = Request();
};

TEST_F(DataSinkTest, CreateAndLogRecordsTexts) {
  process_test::FakeHelper helper("qvds", {Reply(R"({"result": "tok-1", "id": "x"})"), Reply(R"({"result": true})")});
  DataSink sink(request_, kUrl, 0, "");
  EXPECT_FALSE(sink.IsOpened());
  ASSERT_TRUE(sink.Open());
  EXPECT_TRUE(sink.IsOpened());
  EXPECT_EQ(sink.GetToken(), "tok-1");
  EXPECT_TRUE(sink.Open());  // already open: no second create
  EXPECT_TRUE(sink.Log("daemon-media_to_download_name", "pkg_A.zip"));
  EXPECT_TRUE(sink.Log("count", 42));
  // An empty key is sent as null, while an empty value stays an empty string.
  EXPECT_TRUE(sink.Log("", std::string()));
  // Time 0 is a real time here, not a request for the current one: midnight UTC on 1 January 1970,
  // less five hours, gives 1969-12-31T19:00:00-0500s.
  EXPECT_TRUE(sink.LogDatetime("daemon-media_download_start_time", 0));
  // JSON values are mapped to the record types: true becomes the string "true", the number -7 an
  // integer, and null an empty string.
  EXPECT_TRUE(sink.Log("flag", JSON::MakeTrue()));
  EXPECT_TRUE(sink.Log("num", JSON::MakeNumber("-7")));
  EXPECT_TRUE(sink.Log("nothing", JSON::MakeNull()));
  EXPECT_TRUE(sink.Push());
  EXPECT_TRUE(sink.GetRecords().empty());
  EXPECT_TRUE(sink.Push());  // nothing left: nothing sent

  const auto requests = Requests(helper);
  // Two requests for two Open and two Push calls: the repeated Open and the Push without records
  // reached no helper.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(WithoutId(requests[0]),
            R"({"id": "ID", "method": "InstallationMonitoringV1::create", "params": null})");
  EXPECT_EQ(WithoutId(requests[1]),
            R"({"id": "ID", "method": "InstallationMonitoringV1::logRecords", "params": {"installation": "tok-1", )"
            R"("records": [{"key": "daemon-media_to_download_name", "type": "string", "value": "pkg_A.zip"}, )"
            R"({"key": "count", "type": "integer", "value": 42}, {"key": null, "type": "string", "value": ""}, )"
            R"({"key": "daemon-media_download_start_time", "type": "datetime", "value": "1969-12-31T19:00:00-0500s"}, )"
            R"({"key": "flag", "type": "string", "value": "true"}, {"key": "num", "type": "integer", "value": -7}, )"
            R"({"key": "nothing", "type": "string", "value": ""}]}})");
}

TEST_F(DataSinkTest, GivenTokenMeansNoCreate) {
  // The single reply is for the push. An empty object is enough for success there, whereas create
  // needs a "result".
  process_test::FakeHelper helper("qvds", {Reply("{}")});
  DataSink sink(request_, kUrl, 0, "given-token");
  EXPECT_TRUE(sink.Open());
  EXPECT_TRUE(BacklogHas("[DataSink::Open] Using the given token: [given-token]!"));
  EXPECT_TRUE(sink.LogAndPush("CAFPathurl", "https://caf"));
  const auto requests = Requests(helper);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(R"("method": "InstallationMonitoringV1::logRecords", "params": {"installation": "given-token")"),
            std::string::npos)
      << requests[0];
}

TEST_F(DataSinkTest, FailedPushDropsItsRecordsAndTheNextGoesOn) {
  // The first reply's nonzero rc makes the first push fail; the second reply lets the next one
  // succeed.
  process_test::FakeHelper helper("qvds", {"{\"rc\": 7, \"content\": null}", Reply("{}")});
  DataSink sink(request_, kUrl, 0, "t");
  ASSERT_TRUE(sink.Open());
  EXPECT_TRUE(sink.Log("lost", "1"));
  EXPECT_FALSE(sink.Push());
  // Records are dropped on failure too, so a later push does not send them again. The second
  // request below must therefore lack "lost".
  EXPECT_TRUE(sink.GetRecords().empty());
  EXPECT_TRUE(BacklogHas("[DataSink::Push]{t} Failed to access Web service behind \"" + std::string(kUrl) + "\"!"));
  EXPECT_TRUE(sink.LogDatetimeAndPush("daemon-installer_time_end"));
  const auto requests = Requests(helper);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\"lost\""), std::string::npos);
  EXPECT_EQ(requests[1].find("\"lost\""), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("\"daemon-installer_time_end\""), std::string::npos);
}

TEST_F(DataSinkTest, OpenFailures) {
  struct Case {
    const char* name;
    std::string reply;
    std::string line;
  };
  const Case cases[] = {
      {"result is a number", Reply(R"({"result": 5})"),
       "[DataSink::Open] Inconsistent Web service response! No id returned in 'result' field of the JSON object: "
       "{\"result\": 5}"},
      {"result is empty", Reply(R"({"result": ""})"), "No id returned in 'result' field"},  // "" reads as null
      {"answer is no object", Reply("[1]"),
       "[DataSink::Open] Invalid JSON string! Cannot build JSONObject with this string: [1]"},
      {"call fails", "{\"rc\": 9, \"content\": null}",
       "[DataSink::Open] Failed to access Web service behind \"" + std::string(kUrl) + "\"!"},
  };
  for (const auto& c : cases) {
    // Without the reset, a line logged by an earlier case could satisfy this case's check.
    Logger::ResetForTests();
    process_test::FakeHelper helper("qvds", {c.reply});
    DataSink sink(request_, kUrl, 0, "");
    EXPECT_FALSE(sink.Open()) << c.name;
    EXPECT_FALSE(sink.IsOpened()) << c.name;
    EXPECT_TRUE(BacklogHas(c.line)) << c.name;
    EXPECT_FALSE(sink.Log("k", "v")) << c.name;
    // The braces hold the sink's token, which is empty because no create succeeded.
    EXPECT_TRUE(BacklogHas("[DataSink::Log]{} The current DataSink \"" + std::string(kUrl) + "\" is not opened!"));
    EXPECT_FALSE(sink.Push()) << c.name;
    // The one message is the create call; Log and Push on a sink that is not open send nothing.
    EXPECT_EQ(helper.Received().size(), 1u) << c.name;
  }
  DataSink noUrl(request_, "", 0, "");
  EXPECT_FALSE(noUrl.Open());
  EXPECT_TRUE(BacklogHas("[DataSink::Open] No Web service URL set for the external logging system !"));
}

// The service's answer is outside text: its stray bytes never reach the
// daemon's standard output.
TEST_F(DataSinkTest, StrayBytesOfAnAnswerStayOffTheConsole) {
  // The bytes stand outside any JSON string, so the parser meets them as unexpected input.
  process_test::FakeHelper helper("qvds", {Reply(R"({"result": ~#~#~ "tok"})")});
  DataSink sink(request_, kUrl, 0, "");
  testing::internal::CaptureStdout();
  sink.Open();
  // Only the logger's own console lines, which quote the answer, are there.
  std::istringstream console(testing::internal::GetCapturedStdout());
  for (std::string line; std::getline(console, line);) {
    // Lines that start with "|#" are the logger's and may quote the answer; every other line must
    // be free of the bytes.
    if (line.rfind("|#", 0) != 0) {
      EXPECT_EQ(line.find("~#~#~"), std::string::npos) << line;
    }
  }
  // Shows that the call took place, so the console check did not pass merely because no answer was
  // read.
  EXPECT_EQ(helper.Received().size(), 1u);
}

TEST_F(DataSinkTest, UnsupportedJsonData) {
  // The given token opens the sink without a call, and nothing is pushed, so no fake helper is
  // needed.
  DataSink sink(request_, kUrl, 0, "t");
  ASSERT_TRUE(sink.Open());
  EXPECT_FALSE(sink.Log("o", JSON::MakeObject()));
  EXPECT_TRUE(BacklogHas("[DataSink::Log]{t} Unsupported JSON type: [0]"));
  EXPECT_FALSE(sink.Log("a", JSON::MakeArray()));
  EXPECT_TRUE(BacklogHas("[DataSink::Log]{t} Unsupported JSON type: [1]"));
  EXPECT_FALSE(sink.Log("n", JSON::ValuePtr()));
  EXPECT_TRUE(BacklogHas("[DataSink::Log]{t} Null JSON value given for the key [n]"));
  // The value, about 10 to the 11th, exceeds the largest 32-bit signed integer, 2147483647. It is
  // refused rather than cut down.
  EXPECT_FALSE(sink.Log("big", JSON::MakeNumber("99999999999")));
  EXPECT_TRUE(sink.GetRecords().empty());
}

TEST_F(DataSinkTest, DisabledRemoteLoggingSendsNothing) {
  // The setting has to be loaded before the sinks are made and opened.
  Configure("DISABLE_REMOTE_LOGGING\n");
  process_test::FakeHelper helper("qvds", {Reply(R"({"result": "tok"})")});
  DataSink sink(request_, kUrl, 0, "");
  EXPECT_FALSE(sink.Open());
  EXPECT_FALSE(sink.Log("k", "v"));
  EXPECT_FALSE(sink.Push());
  // A given token does not get round the setting: this sink stays closed as well, unlike one with
  // a token and a refused URL.
  DataSink withToken(request_, kUrl, 0, "tok");
  withToken.Open();
  EXPECT_FALSE(withToken.IsOpened());
  EXPECT_FALSE(withToken.LogAndPush("k", "v"));
  EXPECT_TRUE(helper.Received().empty());
}

TEST_F(DataSinkTest, UrlOutsideTheCertifiedDomainIsRefused) {
  // Each URL breaks one condition: the first uses HTTPS on a foreign domain, the second has the
  // right domain but plain HTTP.
  for (const char* url : {"https://monitor.evil.example/jsonrpc", "http://monitor.quorvane.com/jsonrpc"}) {
    process_test::FakeHelper helper("qvds", {Reply(R"({"result": "tok"})")});
    DataSink sink(request_, url, 0, "");
    EXPECT_FALSE(sink.Open()) << url;
    EXPECT_TRUE(BacklogHas(std::string("[DataSink::Open] The monitoring Web service URL \"") + url +
                           "\" is not valid! It's not part of our certified domains or does not use HTTPS protocol."))
        << url;
    // A token from the request opens the sink, but no record goes out.
    DataSink withToken(request_, url, 0, "tok");
    EXPECT_TRUE(withToken.Open());
    EXPECT_TRUE(withToken.Log("k", "v"));
    // The URL is checked again at the push, because a sink with a given token was opened without
    // that check. The refused records are dropped as after a failed call.
    EXPECT_FALSE(withToken.Push());
    EXPECT_TRUE(withToken.GetRecords().empty());
    EXPECT_TRUE(helper.Received().empty()) << url;
  }
}

}  // namespace
