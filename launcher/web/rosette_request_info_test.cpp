/*
 * Checks how request records are built, logged, written to JSON and read back. Most checks compare
 * whole output texts or search the logger's backlog, so the wording of log lines and the order of
 * JSON members are part of what is fixed here. The backlog is shared state: tests that build
 * several records in a loop clear it at the start of each round. The JSON round trip ties ToJSON
 * and Build together, so a member renamed in only one of them shows up here.
 */
#include "launcher/web/rosette_request_info.h"

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"
#include "launcher/foundation/json_driver.h"

namespace {

const char* const kTicket = "TGT-12-abcdefghijklmnopqrstuvwxyz0123456789-cas";

class RosetteRequestInfoTest : public ::testing::Test {
 protected:
  // Building a record writes to the shared logger, so core state is reset before and after each
  // test of this fixture.
  void SetUp() override { core_testing::ResetCore(); }
  void TearDown() override { core_testing::ResetCore(); }

  // Matches a part of a single backlog line; a text spread over two lines would not be found.
  static bool LogHas(const std::string& text) {
    for (const auto& line : Logger::GetBacklogForTests()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(RosetteRequestInfoTest, Constructors) {
  const RosetteRequestInfo empty;
  EXPECT_FALSE(empty.valid);
  EXPECT_FALSE(empty.protocolVersion.IsValid());
  const RosetteRequestInfo onlyId("rid-1");
  EXPECT_FALSE(onlyId.valid);
  EXPECT_EQ(onlyId.rosetteId, "rid-1");
  // A part of the version that was never set reads as -1, which keeps it apart from a real 0.
  EXPECT_EQ(onlyId.protocolVersion.major, -1);
  EXPECT_EQ(onlyId.protocolVersion.minor, -1);

  // Each URL takes a different path: the first loses its fragment but keeps its query, the page
  // URL keeps its fragment, and the last is nothing but a fragment and so ends up empty.
  const RosetteRequestInfo full("rid-2", kTicket, "https://p.example/crypt?x=1#frag", "https://p.example/page#keep",
                                "3.1", "#all-fragment");
  EXPECT_TRUE(full.valid);
  EXPECT_EQ(full.encryptionWsUrl, "https://p.example/crypt?x=1");
  EXPECT_EQ(full.casTransientUrl, "");
  EXPECT_EQ(full.rosetteUrl, "https://p.example/page#keep");
  EXPECT_EQ(full.casTgc, kTicket);
  EXPECT_EQ(full.GetDaemonVersion().ToString(), "3.1");
  RosetteRequestInfo assigned;
  assigned = full;
  EXPECT_TRUE(assigned.valid);
  // Comparing the JSON texts covers the six data fields at once; the valid flag is not part of
  // that text and needs its own check above.
  EXPECT_EQ(assigned.ToJSON()->ToString(), full.ToJSON()->ToString());

  // The constructor accepts what Build would refuse: the record is valid although its version is
  // not, and the only trace is the warning checked below.
  const RosetteRequestInfo badVersion("rid-3", "", "", "", "three", "");
  EXPECT_TRUE(badVersion.valid);
  EXPECT_FALSE(badVersion.protocolVersion.IsValid());
  EXPECT_TRUE(LogHas("[RosetteRequestInfo::RosetteRequestInfo] The given DaemonVersion string is invalid: [three]"));
  EXPECT_NE(badVersion.ToJSON()->ToString().find("\"pVersion\": \"N/A\""), std::string::npos);
}

TEST_F(RosetteRequestInfoTest, TextFormAndLogNeverShowTheTicket) {
  // A ticket of the usual shape, and one that no ticket pattern would catch.
  for (const std::string& ticket : {std::string(kTicket), std::string("opaque-sso-secret")}) {
    // Clears the lines of the previous round, so the Init line found below must come from this
    // ticket's record.
    Logger::ResetForTests();
    const RosetteRequestInfo request("rid-2", ticket, "https://p.example/crypt", "https://p.example/",
                                     "3.1", "https://p.example/transient");
    EXPECT_EQ(request.ToString(),
              "RosetteRequestInfo [rosetteId='rid-2', casTgc='*', encryptionWsUrl='https://p.example/crypt', "
              "casTransientUrl='https://p.example/transient', rosetteUrl='https://p.example/', protocolVersion='3.1']");
    EXPECT_TRUE(LogHas("[RosetteRequestInfo::Init] Init request info: RosetteRequestInfo [rosetteId='rid-2'"));
    // Searches all lines left by the construction, not just the Init line. The second ticket
    // matters most, since only the "*" put in place of the field can hide it.
    EXPECT_FALSE(LogHas(ticket));
  }
  // An empty ticket prints as empty quotes, so a log reader can tell a missing ticket from a
  // hidden one.
  EXPECT_NE(RosetteRequestInfo("rid").ToString().find("casTgc=''"), std::string::npos);
}

TEST_F(RosetteRequestInfoTest, CinfoObjectMembersInOrder) {
  RosetteRequestInfo request;
  // The whole text is compared, which pins the member order as well as the two empty forms: null
  // for the id, "" for the others.
  EXPECT_EQ(request.ToJSON()->ToString(),
            "{\"cId\": null, \"cCas\": \"\", \"cEncryptWsUrl\": \"\", \"cCasUrl\": \"\", \"cRosetteUrl\": \"\", "
            "\"pVersion\": \"N/A\"}");
  // Each text is different, so two swapped members would show. "2.10" must come back with its
  // zero: the minor part is the number 10, not a decimal fraction.
  request = RosetteRequestInfo("rid-3", "t", "e", "r", "2.10", "c");
  EXPECT_EQ(request.ToJSON()->ToString(),
            "{\"cId\": \"rid-3\", \"cCas\": \"t\", \"cEncryptWsUrl\": \"e\", \"cCasUrl\": \"c\", \"cRosetteUrl\": \"r\", "
            "\"pVersion\": \"2.10\"}");
}

TEST(StripAfterHash, Cuts) {
  EXPECT_EQ(ToolBox::StripAfterHash("", true, true), "");
  EXPECT_EQ(ToolBox::StripAfterHash("#x", true, false), "");
  EXPECT_EQ(ToolBox::StripAfterHash("a?q#f", true, false), "a?q");
  // The hash is cut first, giving "a?q", and the query second, giving "a".
  EXPECT_EQ(ToolBox::StripAfterHash("a?q#f", true, true), "a");
  EXPECT_EQ(ToolBox::StripAfterHash("a?q#f", false, false), "a?q#f");
}

// Text that does not parse gives null, so a typing error in a test's JSON would reach Build as its
// null case.
JSON::ValuePtr ParseJson(const std::string& text) {
  JSON::Driver driver;
  return driver.Parse(text) ? driver.GetRoot() : nullptr;
}

TEST_F(RosetteRequestInfoTest, BuildFromTheCinfoObject) {
  RosetteRequestInfo out;
  // All three URLs carry a fragment, and only the page URL may keep it. The transient URL also has
  // a query, which must survive the cut.
  EXPECT_TRUE(RosetteRequestInfo::Build(
      ParseJson(std::string(R"({"cId": "rid-7", "cCas": ")") + kTicket +
                R"(", "cEncryptWsUrl": "https://p.example/crypt#x", "cCasUrl": "https://p.example/t?a=1#frag",
                    "cRosetteUrl": "https://p.example/#keep", "pVersion": "3.0"})"),
      out));
  EXPECT_TRUE(out.valid);
  EXPECT_EQ(out.rosetteId, "rid-7");
  EXPECT_EQ(out.GetCasTgc(), kTicket);
  EXPECT_EQ(out.GetCasTransientUrl(), "https://p.example/t?a=1");
  EXPECT_EQ(out.encryptionWsUrl, "https://p.example/crypt");
  EXPECT_EQ(out.rosetteUrl, "https://p.example/#keep");
  EXPECT_EQ(out.protocolVersion.major, 3);
  EXPECT_EQ(out.protocolVersion.minor, 0);
  // The daemon's own form reads back as the same record.
  RosetteRequestInfo again;
  // The URLs are already trimmed in `out`, so the second pass through Init changes nothing and
  // both texts can be equal.
  EXPECT_TRUE(RosetteRequestInfo::Build(out.ToJSON(), again));
  EXPECT_EQ(again.ToJSON()->ToString(), RosetteRequestInfo("rid-7", kTicket, "https://p.example/crypt",
                                                           "https://p.example/#keep", "3.0", "https://p.example/t?a=1")
                                            .ToJSON()
                                            ->ToString());
}

TEST_F(RosetteRequestInfoTest, BuildWithOnlyTheVersionLogsWhatIsMissing) {
  RosetteRequestInfo out;
  // Only the version decides the result: the id has the wrong type and the other members are
  // absent, yet Build succeeds and logs the gaps.
  ASSERT_TRUE(RosetteRequestInfo::Build(ParseJson(R"({"pVersion": "3.1", "cId": 5})"), out));
  EXPECT_TRUE(out.valid);
  EXPECT_EQ(out.rosetteId, "");  // a Number is no text: missing
  EXPECT_EQ(out.casTgc, "");
  EXPECT_EQ(out.casTransientUrl, "");
  EXPECT_EQ(out.encryptionWsUrl, "");
  EXPECT_EQ(out.rosetteUrl, "");
  EXPECT_EQ(out.protocolVersion.ToString(), "3.1");
  for (const char* member : {"cId", "cEncryptWsUrl", "cRosetteUrl"}) {
    EXPECT_TRUE(LogHas(std::string("[RosetteRequestInfo::Build] Invalid RosetteInfo Object: missing attribute [") +
                       member + "]"))
        << member;
  }
  EXPECT_FALSE(LogHas("missing attribute [pVersion]"));
  // The two ticket members share this one line instead of each getting a "missing attribute" line.
  EXPECT_TRUE(LogHas("[RosetteRequestInfo::Build] Invalid RosetteInfo Object! At least one of the following must be "
                     "present: [cCas, cCasUrl]"));
}

TEST_F(RosetteRequestInfoTest, BuildRefusesAndLeavesTheRecordAsItWas) {
  struct Case {
    const char* cinfo;  // nullptr: no value at all
    const char* line;
  };
  // The cases follow the order of the checks in Build: null, wrong type, then a version that does
  // not parse. The last one has no version at all, so it logs the missing attribute first and is
  // then refused by the parse of an empty text.
  const Case cases[] = {
      {nullptr, "[RosetteRequestInfo::Build] Invalid RosetteInfo Object: NULL JSON value!"},
      {R"([{"pVersion": "3.1"}])", "[RosetteRequestInfo::Build] Invalid RosetteInfo Object: Incorrect JSON value type!"},
      {R"({"cId": "other", "pVersion": ""})", "[RosetteRequestInfo::Build] Invalid DaemonVersion definition string  []!"},
      {R"({"cId": "other", "pVersion": "x"})", "[RosetteRequestInfo::Build] Invalid DaemonVersion definition string  [x]!"},
      {R"({"cId": "other"})", "[RosetteRequestInfo::Build] Invalid RosetteInfo Object: missing attribute [pVersion]"},
  };
  for (const Case& c : cases) {
    // The reset comes before `out` is built, so the expected line cannot be left over from an
    // earlier case.
    Logger::ResetForTests();
    // Starts from a filled, valid record whose id differs from the "other" in the cases, so a
    // partial write would change the text compared below.
    RosetteRequestInfo out("rid-kept", kTicket, "https://p.example/crypt", "https://p.example/", "2.0", "");
    const std::string before = out.ToJSON()->ToString();
    // A null case must bypass ParseJson, because a std::string cannot be made from a null pointer.
    EXPECT_FALSE(RosetteRequestInfo::Build(c.cinfo ? ParseJson(c.cinfo) : nullptr, out)) << c.line;
    EXPECT_EQ(out.ToJSON()->ToString(), before) << c.line;
    EXPECT_TRUE(out.valid);
    EXPECT_TRUE(LogHas(c.line)) << c.line;
  }
}

}  // namespace

namespace {

// Build relies on the parse result alone, so "3" is accepted with major 3 and minor still -1. Code
// that needs both parts has to check the minor itself.
TEST(RosetteRequestInfoBuild, AMajorAloneParsesButIsNoFullVersion) {
  RosetteRequestInfo out;
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(R"({"pVersion": "3"})"));
  EXPECT_TRUE(RosetteRequestInfo::Build(driver.GetRoot(), out));
  EXPECT_EQ(out.protocolVersion.major, 3);
  EXPECT_EQ(out.protocolVersion.minor, -1);
}

}  // namespace
