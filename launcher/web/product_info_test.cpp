/*
 * Checks the look-up against a fake helper that gives prepared replies, so both the request text
 * sent and the handling of each answer can be compared exactly. Most tests call GetProductInfo,
 * directly or through LookUp, and then examine the result code, the records and the log backlog.
 * Parse, ArgumentOf and Reply translate between the helper's message format and the service's
 * plain text. The log is shared state, so table-driven tests that look for log lines reset it
 * before each case.
 */
#include "launcher/web/product_info.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/web/service_standin_test_support.h"

namespace {

// Has to satisfy the HTTPS and certified domain rule, since the tests that use it expect to get
// past that check.
constexpr const char* kUrl = "https://media.quorvane.com/webservices/jsonrpc/";

// Gives null for text that does not parse. The root is used after the local driver is gone.
JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  return driver.Parse(text) ? driver.GetRoot() : nullptr;
}

// The "arg" text of the CallWS action in a message the helper received.
std::string ArgumentOf(const std::string& message) {
  // Each step down checks for null first, so a message of the wrong shape ends in a test failure
  // with its text shown and not in a crash.
  const JSON::ValuePtr root = Parse(message);
  const JSON::ValuePtr action = root ? root->GetMember("args") : nullptr;
  const JSON::ValuePtr first = action ? action->GetElement(0) : nullptr;
  EXPECT_TRUE(first) << message;
  // The expectation above does not stop the function, and the fatal ASSERT form cannot be used in
  // a function that returns a value, so it leaves here before using the null pointer.
  if (!first) return "";
  EXPECT_EQ(first->GetMember("action")->GetString(), "CallWS");
  EXPECT_EQ(first->GetMember("url")->GetString(), kUrl);
  // A look-up's action must not carry an "auth" member at all.
  EXPECT_FALSE(first->GetMember("auth"));
  return first->GetMember("arg")->GetString();
}

// A helper reply carrying the service's answer text.
std::string Reply(const std::string& answer) {
  // The answer travels as a JSON string inside the reply, so its quotes must be escaped. Being
  // plain text there, it may itself be invalid JSON, such as "<html>", and still arrive intact.
  return "{\"rc\": 0, \"content\": " + JSON::EscapeString(answer) + "}";
}

class ProductInfo : public service_test::BoundHelperTest {
 protected:
  // The zone EST5 gives the request ids the mark -0500s that RequestBytes expects.
  ProductInfo() : BoundHelperTest("rid-pi", "qvpi", "EST5") {}

  // Looks up through a fake helper that answers `answer`; gives the code and
  // the request text the helper was sent ("" when nothing was sent).
  int LookUp(const std::string& answer, std::vector<MediaInfo>& media, std::string* request = nullptr,
             const std::string& os = "linux_x64", const std::string& url = kUrl) {
    // A new helper for each look-up, with a single reply, means the first message received belongs
    // to this call. It must exist before the call that needs it.
    process_test::FakeHelper helper("qvpi", {Reply(answer)});
    const int code = Operations::GetProductInfo(request_, "R2024x", url, os, "CODE", "20240131T120000Z", "GA", "",
                                                "oiid-1", "", "", {"ABC", "DEF"}, media);
    const auto received = helper.Received();
    // Nothing is received when the URL is refused, so the first element is read only if there is
    // one.
    if (request) *request = received.empty() ? "" : ArgumentOf(received[0]);
    return code;
  }

  const RosetteRequestInfo request_ = Request();
};

// Compares the "params" as text and not as parsed JSON, so the order of members, the nulls and the
// omissions all count. Each case changes one condition of the request: os, cluster, type or empty
// texts.
TEST_F(ProductInfo, RequestBytes) {
  struct Case {
    const char* name;
    std::string os, type, codeLevel, codeType, levelType, clusterId;
    std::vector<std::string> processes;
    std::string params;  // the expected "params" text; the method follows from os
  };
  const Case cases[] = {
      {"os gives MediaBorel", "linux_x64", "CODE", "L1", "GA", "LT", "", {"ABC", "DEF"},
       R"({"os": "linux_x64", "release": "R1", "codeLevel": "L1", "codeType": "GA", "levelType": "LT", "processTrigrams": ["ABC", "DEF"]})"},
      {"no os gives MediaAstrel", "", "CODE", "L1", "GA", "LT", "", {"ABC"},
       R"({"release": "R1", "codeLevel": "L1", "codeType": "GA", "levelType": "LT", "processTrigrams": ["ABC"]})"},
      {"cluster and type", "linux_x64", "CODE", "L1", "GA", "LT", "C9", {"ABC"},
       R"({"clusterID": "C9", "type": "CODE", "os": "linux_x64", "release": "R1", "codeLevel": "L1", "codeType": "GA", "levelType": "LT", "processTrigrams": ["ABC"]})"},
      {"cluster without type", "", "", "L1", "GA", "LT", "C9", {"ABC"},
       R"({"clusterID": "C9", "release": "R1", "codeLevel": "L1", "codeType": "GA", "levelType": "LT", "processTrigrams": ["ABC"]})"},
      {"empty texts are null, never left out", "", "CODE", "", "", "", "", {"ABC", ""},
       R"({"release": "R1", "codeLevel": null, "codeType": null, "levelType": null, "processTrigrams": ["ABC", null]})"},
  };
  // The three groups are the time without its zone mark, the method and the params. The pattern
  // itself contains a parenthesis followed by a quote, which would end a plain raw string, hence
  // the "re" delimiter.
  const std::regex shape(R"re(\{"id": "(\d{4}_\d{2}_\d{2}-\d{6})-0500s", "method": "(\w+::find)", "params": (.*)\})re");
  for (const auto& c : cases) {
    process_test::FakeHelper helper("qvpi", {Reply(R"({"result": []})")});
    std::vector<MediaInfo> media;
    // Formatted without the zone mark, to match what the first group captures.
    const std::string before = ToolBox::FormatTime(std::nullopt, false, false, "%Y_%m_%d-%H%M%S");
    // Only the site id is given here, while LookUp gives only the online instance id, so both ways
    // of meeting that requirement are used.
    EXPECT_EQ(Operations::GetProductInfo(request_, "R1", kUrl, c.os, c.type, c.codeLevel, c.codeType, c.levelType,
                                         "", "site-1", c.clusterId, c.processes, media),
              0)
        << c.name;
    const std::string after = ToolBox::FormatTime(std::nullopt, false, false, "%Y_%m_%d-%H%M%S");
    const auto received = helper.Received();
    // Fatal, because the next step reads the first message; it also shows that one look-up sends
    // exactly one request.
    ASSERT_EQ(received.size(), 1u) << c.name;
    const std::string text = ArgumentOf(received[0]);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, shape)) << c.name << ": " << text;
    // The id is the time of the call: between the times read around it, however
    // long the call took on a loaded machine (the fixed-width form sorts as text).
    EXPECT_TRUE(before <= match[1].str() && match[1].str() <= after) << before << " " << text << " " << after;
    // The method depends on os alone; the cluster and type cases do not alter it.
    EXPECT_EQ(match[2], c.os.empty() ? "MediaAstrel::find" : "MediaBorel::find") << c.name;
    EXPECT_EQ(match[3], c.params) << c.name;
  }
}

// Runs each answer through the whole look-up and checks the code, the records and, where given, a
// log line. Rows with code 3 list no media, so they also show that the caller's list was left
// alone.
TEST_F(ProductInfo, AnswerTable) {
  struct Case {
    const char* name;
    std::string answer;
    int code;
    std::vector<std::string> media;  // ToString of each record
    std::string line;                // a log line the case must leave ("" for none)
  };
  // The record for the first row: "12" megabytes become 12582912 bytes, "ABCDEF" is lowercased,
  // and the code level is that of the call, not the "other" in the answer.
  const std::string full =
      "MediaInfo [fileName=pkg_A.zip, downloadLink=dl/pkg_A.zip?token=1, desc=Base, cafDownloadLink=caf/A, "
      "hash=abcdef, hashAlgorithmLabel=1, codelevel=20240131T120000Z, size=12582912, isHF=false, isValid=true]";
  // What an empty Object gives: a size that was not read stays -1 and is multiplied to -1048576. A
  // "size" of 12 sent as a number leads to the same record.
  const std::string bare =
      "MediaInfo [fileName=, downloadLink=, desc=, cafDownloadLink=, hash=, hashAlgorithmLabel=1, "
      "codelevel=20240131T120000Z, size=-1048576, isHF=false, isValid=true]";
  // The rows sit close to the limits. 8796093022208 fits 64 bits as megabytes but gives exactly
  // 2^63 bytes, one too many, while the twenty-digit size already fails in the conversion. In
  // "..?a=1" the query is cut first, which leaves ".." to be refused. In "c.zip?x?y" the cut is at
  // the last question mark, so "c.zip?x" remains.
  const Case cases[] = {
      {"medium from a URL with a query",
       R"({"result": [{"url": "dl/pkg_A.zip?token=1", "md5": "ABCDEF", "size": "12", "CAFPath": "caf/A", "description": "Base", "codeLevel": "other"}]})",
       0, {full}, "Media returned by the Web service: \n\t-" + full},
      {"missing size and members of other kinds", R"({"result": [{"url": 5, "size": 12}, {}]})", 0, {bare, bare}, ""},
      {"a question mark only before the last slash", R"({"result": [{"url": "a?b/c.zip", "size": "1"}]})", 0,
       {"MediaInfo [fileName=c.zip, downloadLink=a?b/c.zip, desc=, cafDownloadLink=, hash=, hashAlgorithmLabel=1, "
        "codelevel=20240131T120000Z, size=1048576, isHF=false, isValid=true]"},
       ""},
      {"no slash", R"({"result": [{"url": "c.zip?x?y", "size": "-2"}]})", 0,
       {"MediaInfo [fileName=c.zip?x, downloadLink=c.zip?x?y, desc=, cafDownloadLink=, hash=, hashAlgorithmLabel=1, "
        "codelevel=20240131T120000Z, size=-2097152, isHF=false, isValid=true]"},
       ""},
      {"empty result", R"({"result": []})", 0, {}, ""},
      {"error object is ignored", R"({"error": {"code": 1}, "result": [{}]})", 0, {bare}, ""},
      {"non-object element skipped", R"({"result": [7, {}]})", 0, {bare},
       "[Operations::GetProductInfo] No JSON Object at [0] or it's not a JSON Object."},
      {"error text plus result", R"({"error": "boom", "result": [{}]})", 3, {},
       "[Operations::GetProductInfo] Failed to retrieve information for the products [ABC, DEF]! Critical error has "
       "occurred while using the Web service. Error:\n(boom)"},
      {"result of type String", R"({"result": "none"})", 3, {},
       "[Operations::GetProductInfo] Failed to retrieve information for the products [ABC, DEF]! An error has "
       "occurred while using the Web service. (Invalid JSON item type in 'result' field. Type id: String)"},
      {"result of type Object", R"({"result": {}})", 3, {}, "(JSON field 'result' is missing!)"},
      {"result of type Number", R"({"result": 4})", 3, {}, "(JSON field 'result' is missing!)"},
      {"no result", R"({"id": 1})", 3, {}, "(JSON field 'result' is missing!)"},
      {"answer is an Array", R"([{}])", 3, {},
       "[Operations::GetProductInfo] Invalid JSON string! Cannot build JSON Object with this string: [{}]"},
      {"answer is no JSON", "<html>", 3, {}, "Cannot build JSON Object with this string: <html>"},
      {"size that is no number", R"({"result": [{}, {"size": "MB12"}]})", 3, {},
       "[Operations::GetProductInfo] Invalid medium at [1] for the products [ABC, DEF]: stoll"},
      {"size beyond 64 bits", R"({"result": [{"size": "99999999999999999999"}]})", 3, {}, "Invalid medium at [0]"},
      {"size beyond 64 bits in bytes", R"({"result": [{"size": "8796093022208"}]})", 3, {}, "Invalid medium at [0]"},
      {"file name ..", R"({"result": [{"url": "https://dl/x/..?a=1", "size": "1"}]})", 3, {},
       "the file name [..] is not a plain file name"},
      {"file name with a backslash", R"({"result": [{"url": "https://dl/..\\..\\etc\\x.zip", "size": "1"}]})", 3, {},
       "is not a plain file name"},
  };
  for (const auto& c : cases) {
    // Without the reset, a line logged by an earlier row could satisfy a later one.
    Logger::ResetForTests();
    std::vector<MediaInfo> media;
    media.emplace_back();  // records are appended after what the caller holds
    EXPECT_EQ(LookUp(c.answer, media), c.code) << c.name;
    // Fatal, because the loop below indexes the list; the extra one is the record put in
    // beforehand.
    ASSERT_EQ(media.size(), c.media.size() + 1) << c.name;
    for (std::size_t i = 0; i < c.media.size(); ++i) EXPECT_EQ(media[i + 1].ToString(), c.media[i]) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(BacklogHas(c.line)) << c.name << ": " << c.line;
    }
  }
}

// The service's answer is outside text: its stray bytes never reach the
// daemon's standard output.
TEST_F(ProductInfo, StrayBytesOfAnAnswerStayOffTheConsole) {
  std::vector<MediaInfo> media;
  // Capture starts just before the call, so that what the parser or the logger prints while
  // reading this answer is caught.
  testing::internal::CaptureStdout();
  // The result is not looked at: only the output matters here. The stray bytes stand where a JSON
  // value should begin.
  Operations::ReadProductInfoAnswer(R"({"result": ~#~#~ []})", {"ABC"}, "20240131T120000Z", media);
  // Only the logger's own console lines, which quote the answer, are there.
  std::istringstream console(testing::internal::GetCapturedStdout());
  for (std::string line; std::getline(console, line);) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // lines that begin with "|#" are exempt.
    if (line.rfind("|#", 0) != 0) {
      EXPECT_EQ(line.find("~#~#~"), std::string::npos) << line;
    }
  }
}

// The helper has a good reply ready, so a call that slipped past the checks would succeed and show
// up as a wrong code and a received message.
TEST_F(ProductInfo, ArgumentChecks) {
  std::vector<MediaInfo> media;
  process_test::FakeHelper helper("qvpi", {Reply(R"({"result": []})")});
  // URL, products and release are missing together, and the log must name all three in one entry,
  // in the order they are checked.
  EXPECT_EQ(Operations::GetProductInfo(request_, "", "", "", "", "", "", "", "oiid", "", "", {}, media), 2);
  EXPECT_TRUE(BacklogHas("[Operations::GetProductInfo] Invalid argument to call the Web service \"\" due to the "
                         "following errors:\nThe targeted Web service's URL must be specified!\nThe products list must "
                         "be specified!\nThe release level must be specified!"));
  // The online instance id was given, so the complaint about the two ids must be absent. This has
  // to come before the next call, which does log it.
  EXPECT_FALSE(BacklogHas("'siteID'"));
  // The reverse case: everything required is there except both ids.
  EXPECT_EQ(Operations::GetProductInfo(request_, "R", kUrl, "", "", "", "", "", "", "", "", {"A"}, media), 2);
  EXPECT_TRUE(BacklogHas("At least one of 'siteID' or 'onlineInstanceID' must be specified!"));
  EXPECT_TRUE(helper.Received().empty());
  EXPECT_TRUE(media.empty());
}

TEST_F(ProductInfo, CertifiedDomainAndHttpsOnly) {
  // One URL for each way to fail: no HTTPS, the certified domain in the middle of the host instead
  // of at its end, the bare domain without a host in front, and a numeric address.
  const char* refused[] = {"http://media.quorvane.com/ws", "https://media.quorvane.com.evil.example/ws",
                           "https://quorvane.com/ws", "https://127.0.0.1:8443/ws"};
  for (const char* url : refused) {
    Logger::ResetForTests();
    std::vector<MediaInfo> media;
    std::string request;
    EXPECT_EQ(LookUp(R"({"result": []})", media, &request, "", url), 1) << url;
    // An empty request means the helper received nothing, so the refusal came before the call.
    EXPECT_EQ(request, "") << url;
    EXPECT_TRUE(BacklogHas(std::string("[Operations::GetProductInfo] The given Download Platform URL \"") + url +
                           "\" is not valid! It's not part of our certified domains or does not use HTTPS protocol."))
        << url;
  }
  // The restricted option lets the same URL through, with the line still logged.
  core_testing::WriteFile(moduleDir_ + "/launcher.conf", "NO_DP_DOMAIN_CHECK\n");
  // Runs after the file is written, so that the option in it is in force for the rest of the test.
  InitFoldersAndConfig();
  process_test::FakeHelper helper("qvpi", {Reply(R"({"result": []})")});
  std::vector<MediaInfo> media;
  // This URL breaks both the scheme and the host rule, so the 0 shows that the option lifts the
  // two together. The answer comes from the fake helper.
  EXPECT_EQ(Operations::GetProductInfo(request_, "R", "http://127.0.0.1:1/ws", "", "", "", "", "", "o", "", "", {"A"},
                                       media),
            0);
  EXPECT_EQ(helper.Received().size(), 1u);
}

// Two different causes must lead to the same code: a helper that reports a failure, and a call
// made after the tables are cleared.
TEST_F(ProductInfo, FailedCallIsCode2) {
  std::vector<MediaInfo> media;
  // The helper's 6 must appear in the log as the status code, while the caller gets 2.
  process_test::FakeHelper helper("qvpi", {"{\"rc\": 6, \"content\": null}"});
  EXPECT_EQ(Operations::GetProductInfo(request_, "R", kUrl, "", "", "", "", "", "o", "", "", {"A"}, media), 2);
  EXPECT_TRUE(BacklogHas("[Operations::GetProductInfo] Failed to access Web service behind \"" + std::string(kUrl) +
                         "\"! (Status code: 6)"));
  // Done after the first call, which needs the tables to reach the helper and get its reply.
  UserExtension::ClearTables();
  EXPECT_EQ(Operations::GetProductInfo(request_, "R", kUrl, "", "", "", "", "", "o", "", "", {"A"}, media), 2);
  EXPECT_TRUE(media.empty());
}

}  // namespace
