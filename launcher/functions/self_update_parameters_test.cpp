/*
 * Exercises the reading of the page's parameters, the takeover of a web service's answer and the
 * checks before the download. Most tests walk a table, build a fresh record for each row and
 * compare the return code, the fields or the log backlog with what the row expects. The tests that
 * run the checks first set up folders and configuration, because the domain check depends on an
 * option there.
 */
#include "launcher/functions/self_update_parameters.h"

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"
#include "launcher/foundation/json_driver.h"

namespace {

using namespace FunctionalCore;

// Stands in for the caller's prefix; searching for it together with a message shows that the
// message directly follows the tag.
const std::string kTag = "[SelfUpdateInt2-(3.1)] ";

// The value is used after the local driver is gone, so the tests also rely on the tree outliving
// its parser. A text that does not parse is reported, but does not stop the test here.
JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  EXPECT_TRUE(driver.Parse(text)) << text;
  return driver.GetRoot();
}

class SelfUpdateParametersTest : public core_testing::CoreTest {};

TEST_F(SelfUpdateParametersTest, KeysOfAnotherKindCountAsAbsent) {
  // 4294967296 is 2^32: cut to 32 bits it would become 0, a size the later check accepts, so the
  // row insists on -1. The lowest 32-bit value does fit and is kept as read, although the check
  // refuses it later. It is written as a subtraction because 2147483648 alone is no 32-bit int.
  struct Case {
    std::string params;
    std::string ws, url, hash;
    std::int32_t size;
    std::string data;
  } cases[] = {
      {R"({"ws": "w", "url": "u", "hash": "h", "size": 12, "dataStoragePath": "/d"})", "w", "u", "h", 12, "/d"},
      {R"({})", "", "", "", -1, ""},
      {R"({"ws": 1, "url": ["u"], "hash": null, "size": "12", "dataStoragePath": true})", "", "", "", -1, ""},
      {R"({"size": 0})", "", "", "", 0, ""},
      // Beyond 32 bits: no size, never an exception.
      {R"({"size": 4294967296})", "", "", "", -1, ""},
      {R"({"size": -2147483648})", "", "", "", -2147483647 - 1, ""},
  };
  for (const Case& c : cases) {
    const SelfUpdateParameters p = ReadSelfUpdateParameters(Parse(c.params));
    EXPECT_EQ(p.ws, c.ws) << c.params;
    EXPECT_EQ(p.url, c.url) << c.params;
    EXPECT_EQ(p.hash, c.hash) << c.params;
    EXPECT_EQ(p.size, c.size) << c.params;
    EXPECT_EQ(p.dataStoragePath, c.data) << c.params;
  }
  SelfUpdateParameters p;
  p.ws = "https://ws";
  p.url = "https://u";
  p.dataStoragePath = "/d";
  p.hash = "ab";
  p.size = 7;
  // The whole text is compared, including the quotes around the paths and URLs and the brackets
  // around hash and size.
  EXPECT_EQ(DescribeSelfUpdateParameters(p),
            "Trying to update the Launcher with these parameters:\n\t-ws: \"https://ws\"\n\t-URL: \"https://u\"\n\t"
            "-custom user data: \"/d\"\n\t-hash: [ab]\n\t-size: [7]");
}

TEST_F(SelfUpdateParametersTest, ServiceAnswerReplacesWhatItGivesWithItsKind) {
  const std::string ws = "https://ws.quorvane.com/pkg";
  // An empty log means that the row asserts nothing about the log. In the first row the size 0
  // must replace the page's 9, and the stray 5 after the first element is ignored.
  struct Case {
    std::string answer;
    int code;
    std::string url, hash;
    std::int32_t size;
    std::string data;
    std::string log;
  } cases[] = {
      {R"({"result": [{"url": "https://n/x.deb", "hash": "ff", "size": 0, "dataStoragePath": "/new"}, 5]})", 0,
       "https://n/x.deb", "ff", 0, "/new", ""},
      // A url that is no String, an empty data path: the page's values stay.
      {R"({"result": [{"url": 3, "dataStoragePath": ""}]})", 0, "page-url", "page-hash", 9, "/page", ""},
      {R"({"result": []})", 205, "page-url", "page-hash", 9, "/page",
       "Invalid JSON inside the 'result' field was returned by the Web service \"" + ws + "\"\nresult: [{\"result\": []}]"},
      {R"({"result": [7]})", 205, "page-url", "page-hash", 9, "/page", "Invalid JSON inside the 'result' field"},
      {R"({"result": {"url": "x"}})", 205, "page-url", "page-hash", 9, "/page",
       "Invalid JSON field 'result' (expecting JSONArray) was returned by the Web service \"" + ws + "\""},
      {R"([1])", 205, "page-url", "page-hash", 9, "/page",
       "Invalid JSON Object was returned by the Web service \"" + ws + "\"\nresult: [[1]]"},
      {"not json", 205, "page-url", "page-hash", 9, "/page", "Invalid JSON Object was returned by the Web service"},
      {"", 205, "page-url", "page-hash", 9, "/page", "Invalid JSON Object was returned by the Web service"},
  };
  for (const Case& c : cases) {
    // The record starts with recognisable page values, so a field that was overwritten or cleared
    // by mistake shows up, in the 205 rows above all.
    SelfUpdateParameters p;
    p.ws = ws;
    p.url = "page-url";
    p.hash = "page-hash";
    p.size = 9;
    p.dataStoragePath = "/page";
    EXPECT_EQ(TakeOverServiceAnswer(c.answer, kTag, p), c.code) << c.answer;
    EXPECT_EQ(p.url, c.url) << c.answer;
    EXPECT_EQ(p.hash, c.hash) << c.answer;
    EXPECT_EQ(p.size, c.size) << c.answer;
    EXPECT_EQ(p.dataStoragePath, c.data) << c.answer;
    if (!c.log.empty()) {
      EXPECT_TRUE(BacklogHas(kTag + c.log)) << c.log;
    }
  }
}

// A huge answer is logged cut short.
TEST_F(SelfUpdateParametersTest, AHugeAnswerIsLoggedCutShort) {
  SelfUpdateParameters p;
  p.ws = "https://ws.quorvane.com/pkg";
  // 100000 digits and two brackets make the 100002 bytes expected below. The text is no Object
  // whether or not it parses, so the code is 205 either way.
  const std::string answer = "[" + std::string(100000, '1') + "]";
  EXPECT_EQ(TakeOverServiceAnswer(answer, kTag, p), 205);
  // The bound holds for every line in the backlog, while the byte count checked next shows that
  // the excerpt still tells the answer's full length.
  for (const std::string& line : Logger::GetBacklogForTests()) EXPECT_LT(line.size(), 4096u);
  EXPECT_TRUE(BacklogHas("(100002 bytes)]"));
}

TEST_F(SelfUpdateParametersTest, ChecksInOrderWithTheMissingCodeOfTheSource) {
  const std::string good = "https://dl.quorvane.com/launcher/orvalon_2.1_amd64.deb";
  // The second row lacks everything, yet expects the URL's message, which fixes the order of the
  // checks. Rows that differ only in "ws" show 203 turning into 205. For 211, one row has the
  // right host over plain HTTP, and another merely begins with the certified domain's name. The
  // first row passes with size 0, whereas -5 is refused just like -1.
  struct Case {
    std::string ws, url, hash;
    std::int32_t size;
    int code;
    std::string log;
  } cases[] = {
      {"", good, "ab", 0, 0, ""},
      {"", "", "", -1, 203, "Invalid parameter! The URL must be present."},
      {"https://ws", "", "ab", 1, 205, "Invalid parameter! The URL must be present."},
      {"", "http://dl.quorvane.com/x.deb", "ab", 1, 211,
       "Cannot use the given installer's download url! it's not under a trusted domain (or protocol)."},
      {"", "https://dl.quorvane.com.evil.example/x.deb", "ab", 1, 211, "Cannot use the given installer's download url!"},
      {"", good, "", 1, 203, "Invalid parameter! The Installer hash must be present."},
      {"https://ws", good, "", 1, 205, "Invalid parameter! The Installer hash must be present."},
      {"", good, "ab", -1, 203, "Invalid parameter! The Installer size must be present."},
      {"", good, "ab", -5, 203, "Invalid parameter! The Installer size must be present."},
      {"https://ws", good, "ab", -1, 205, "Invalid parameter! The Installer size must be present."},
  };
  // This test writes no option file of its own: the 211 rows need the domain check in force.
  InitFoldersAndConfig();
  for (const Case& c : cases) {
    SelfUpdateParameters p;
    p.ws = c.ws;
    p.url = c.url;
    p.hash = c.hash;
    p.size = c.size;
    EXPECT_EQ(CheckSelfUpdateParameters(p, kTag), c.code) << c.url << " " << c.hash << " " << c.size;
    if (!c.log.empty()) {
      EXPECT_TRUE(BacklogHas(kTag + c.log)) << c.log;
    }
  }
}

TEST_F(SelfUpdateParametersTest, DomainCheckCanBeSwitchedOffByTheRestrictedOption) {
  // The option has to be in the file before the configuration is set up on the next line, or the
  // check would still be on.
  core_testing::WriteFile(moduleDir_ + "/launcher.conf", "NO_DP_DOMAIN_CHECK\n");
  InitFoldersAndConfig();
  SelfUpdateParameters p;
  // Plain HTTP on this host answers 211 in the test above; here only the option makes the
  // difference.
  p.url = "http://dl.quorvane.com/x.deb";
  p.hash = "ab";
  p.size = 1;
  EXPECT_EQ(CheckSelfUpdateParameters(p, kTag), 0);
  // Switching the check off changes the result, not the record: the refusal text is still logged
  // although the URL is accepted.
  EXPECT_TRUE(BacklogHas(kTag + "Cannot use the given installer's download url!"));
}

}  // namespace
