/*
 * Checks how a request's JSON becomes an installation context and how a block's context is derived
 * from a base one. Each context test parses a JSON literal, builds a request at a chosen protocol
 * version, constructs contexts from them and then compares fields, dump texts or logged warnings.
 * The version decides which members are read, so the same literal can give different contexts.
 * Sinks are compared as pointers, which shows whether two contexts share one. The last test covers
 * the map and set joining by itself, without a context.
 */
#include "launcher/install/installation_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/core/core_test_support.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/install/toolbox_join.h"
#include "launcher/process/user_extension_test_support.h"

namespace {

// A text that does not parse is a non-fatal failure that prints the text; the driver's root is
// still returned and the calling test goes on.
JSON::ValuePtr Parse(const std::string& text) {
  JSON::Driver driver;
  EXPECT_TRUE(driver.Parse(text)) << text;
  return driver.GetRoot();
}

// The version is set inside the request, and the tests pass that same field as the constructor's
// version argument, so the two cannot disagree.
RosetteRequestInfo RequestAt(int major, int minor) {
  RosetteRequestInfo request = process_test::ValidRequest("ctx-test");
  request.protocolVersion = DaemonVersion(major, minor);
  return request;
}

// Every key a request can give, with a ticket in a variable that the dumps
// must mask.
constexpr const char* kFullRequest = R"({
  "oiid": "OI1", "process": ["ABC", "DEF"], "osds": "linux_x64", "type": "CODE", "release": "R2024x",
  "webServiceURL": "https://media.quorvane.com/ws/", "LoggingWebServiceURL": "https://monitor.quorvane.com/mon/",
  "codeType": "CT", "levelType": "LT", "codeLevel": "20240131T101500Z", "baseInstallIdForHF": "",
  "baseInstallPathForHF": "", "clusterID": "CL", "defaultTargetPath": "/opt/first",
  "targetPathForSilent": "/opt/silent", "instVarData": {"B": "2", "A": "TGT-9-abcdefghijklmnopqrstuv-cas"},
  "installCnt": true, "LoggingCurrentId": "tok-1", "extLogData": {"n": 1, "s": "x"}})";

class InstallationContextTest : public core_testing::CoreTest {};

TEST_F(InstallationContextTest, TheRequestIsReadUpToItsProtocolVersion) {
  struct Case {
    int major;
    int minor;
    std::string target;  // "targetPathForSilent" wins from 2.1 on
    bool vars;           // 2.3
    bool installCnt;     // 2.4
    std::string token;   // 2.7
    bool ext;            // 3.0
  };
  // One request text is read at each version, so a difference between rows comes from the version
  // alone. Neighbouring rows show a member appearing: 2.0 to 2.1 moves the target from /opt/first
  // to /opt/silent, and 2.3 to 2.4 turns installCnt on. From 3.0 to 3.1 nothing changes.
  const std::vector<Case> cases = {
      {2, 0, "/opt/first", false, false, "", false}, {2, 1, "/opt/silent", false, false, "", false},
      {2, 3, "/opt/silent", true, false, "", false}, {2, 4, "/opt/silent", true, true, "", false},
      {2, 7, "/opt/silent", true, true, "tok-1", false}, {3, 0, "/opt/silent", true, true, "tok-1", true},
      {3, 1, "/opt/silent", true, true, "tok-1", true},
  };
  for (const Case& c : cases) {
    // Names the version in a failure message, since all rows run through the same assertions.
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    const RosetteRequestInfo request = RequestAt(c.major, c.minor);
    const InstallationContext base(request, request.protocolVersion, Parse(kFullRequest));
    EXPECT_EQ(base.oiid, "OI1");
    EXPECT_EQ(base.processList, (std::vector<std::string>{"ABC", "DEF"}));
    EXPECT_EQ(base.defaultTargetPath, c.target);
    EXPECT_EQ(base.instVarData.size(), c.vars ? 2u : 0u);
    EXPECT_EQ(base.installCnt, c.installCnt);
    EXPECT_EQ(base.loggingCurrentId, c.token);
    EXPECT_EQ(base.extLogData.size(), c.ext ? 2u : 0u);
    // A base context has a sink only when the request names a token.
    EXPECT_EQ(base.dataSink != nullptr, !c.token.empty());
    // The id is new for each base context, so its length is checked rather than its text.
    EXPECT_EQ(base.multimediaInstallationId.size(), 36u);

    // The dump must leave out the whole line of a member the version did not admit, not print it
    // with an empty value.
    const std::string dump = base.ToString();
    EXPECT_EQ(dump.find("-loggingExternalId") != std::string::npos, !c.token.empty());
    EXPECT_EQ(dump.find("-instVarList") != std::string::npos, c.vars);
    EXPECT_EQ(dump.find("-installCnt") != std::string::npos, c.installCnt);
    EXPECT_EQ(dump.find("-external log data") != std::string::npos, c.ext);
  }
}

TEST_F(InstallationContextTest, DumpsAreByteExact) {
  const RosetteRequestInfo request = RequestAt(3, 1);
  const InstallationContext base(request, request.protocolVersion, Parse(kFullRequest));
  // The variables come out in key order, A before B, although the request gives B first, because
  // they are held in a std::map. In the external log data the string keeps its quotes and the
  // number has none.
  EXPECT_EQ(base.ToString(),
            "\n\t-oiid[OI1] = Process[ABC, DEF]"
            "\n\t-level: [R2024x]"
            "\n\t-typeToUse: [CODE]"
            "\n\t-webServiceUrl: \"https://media.quorvane.com/ws/\""
            "\n\t-loggingWebServiceUrl: \"https://monitor.quorvane.com/mon/\""
            "\n\t-loggingExternalId: [tok-1]"
            "\n\t-osdsToUse: [linux_x64]"
            "\n\t-codeType : [CT]"
            "\n\t-levelType: [LT]"
            "\n\t-codeLevel: [20240131T101500Z]"
            "\n\t-baseInstall: [path:][id:]"
            "\n\t-clusterID  : [CL]"
            "\n\t-defaultTargetPath: [/opt/silent]"
            "\n\t-instVarList: <A=*, B=2>"
            "\n\t-installCnt: [true]"
            "\n\t-external log data: <n=1, s=\"x\">");
  // No medium has been resolved for this context, so its block dump must end with the text of a
  // default MediaInfo.
  EXPECT_EQ(base.DumpBlock(), "Installation Block [[OI1][ABC, DEF]] media(s) details:\n-Media to install:" +
                                  MediaInfo().ToString());

  const RosetteRequestInfo old = RequestAt(2, 0);
  // A null JSON pointer is valid input: the type, the system and both service addresses take their
  // defaults, and the optional lines are absent.
  const InstallationContext empty(old, old.protocolVersion, nullptr);
  EXPECT_EQ(empty.ToString(),
            "\n\t-level: []"
            "\n\t-typeToUse: [CODE]"
            "\n\t-webServiceUrl: \"https://software.quorvane.com/webservices/jsonrpc/\""
            "\n\t-loggingWebServiceUrl: \"https://software.quorvane.com/webservices/jsonrpc/\""
            "\n\t-osdsToUse: [linux_x64]"
            "\n\t-codeType : []"
            "\n\t-levelType: []"
            "\n\t-codeLevel: []"
            "\n\t-baseInstall: [path:][id:]"
            "\n\t-clusterID  : []"
            "\n\t-defaultTargetPath: []");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the dump is left open.
  EXPECT_EQ(empty.DumpBlock().rfind("Installation Block [] media(s) details:", 0), 0u);
}

TEST_F(InstallationContextTest, BlocksInheritFromTheBase) {
  const RosetteRequestInfo request = RequestAt(3, 1);
  const InstallationContext base(
      request, request.protocolVersion,
      Parse(R"({"oiid": "OI1", "process": ["P"], "release": "R1", "instVarData": {"A": "2", "B": "3"},
               "LoggingCurrentId": "tok", "defaultTargetPath": "/opt/base", "extLogData": {"k": "base"}})"));

  // No keys at all: the base's values, its installation id, its sink.
  const InstallationContext same(Parse("{}"), base);
  EXPECT_EQ(same.oiid, "OI1");
  EXPECT_EQ(same.release, "R1");
  EXPECT_EQ(same.processList, base.processList);
  EXPECT_EQ(same.multimediaInstallationId, base.multimediaInstallationId);
  // Pointer equality: a block without a token of its own logs to the very sink of its base.
  EXPECT_EQ(same.dataSink, base.dataSink);
  EXPECT_EQ(same.ToString(), base.ToString());

  // An empty "oiid" keeps the base's; the base's variables win; a block
  // token gets a new sink; "defaultTargetPath" without
  // "targetPathForSilent" is replaced by the base's target.
  const InstallationContext own(
      Parse(R"({"oiid": "", "instVarData": {"A": "1"}, "LoggingCurrentId": "own", "defaultTargetPath": "/opt/own",
               "extLogData": {"k": "block", "m": 1}})"),
      base);
  EXPECT_EQ(own.oiid, "OI1");
  // A is "1" in the block and "2" in the base, and "2" remains; B is missing from the block and is
  // filled in from the base.
  EXPECT_EQ(own.instVarData, (std::map<std::string, std::string>{{"A", "2"}, {"B", "3"}}));
  EXPECT_NE(own.dataSink, base.dataSink);
  EXPECT_EQ(own.defaultTargetPath, "/opt/base");
  // External log data merge the same way: the base's value for k replaces the block's, while m,
  // which only the block has, is kept.
  EXPECT_EQ(ToolBox::JoinMap(own.extLogData, ", "), "k=\"base\", m=1");

  // A base without a token: every block gets a sink of its own.
  const InstallationContext quiet(request, request.protocolVersion, Parse(R"({"process": ["A"]})"));
  EXPECT_EQ(quiet.dataSink, nullptr);
  const InstallationContext block(Parse("{}"), quiet);
  EXPECT_NE(block.dataSink, nullptr);
}

TEST_F(InstallationContextTest, BadMembersAreSkippedWithWarnings) {
  const RosetteRequestInfo request = RequestAt(3, 1);
  const InstallationContext base(request, request.protocolVersion, Parse(R"({"oiid": "X", "process": ["Q"]})"));

  core_testing::ResetCore();
  const InstallationContext mixed(Parse(R"({"process": ["A", 3, null, "B"], "instVarData": {"k": 1, "v": "ok"}})"),
                                  base);
  // A bad entry is dropped by itself, and the good ones around it keep their order.
  EXPECT_EQ(mixed.processList, (std::vector<std::string>{"A", "B"}));
  // The block names no oiid, so its process list is filed under the inherited "X".
  EXPECT_EQ(mixed.oiidProcesses.at("X"), (std::vector<std::string>{"A", "B"}));
  // The number in the warning is not the array position: 3 stands at index 1 and is reported as 0,
  // null at index 2 as 1.
  EXPECT_TRUE(BacklogHas("Invalid entry <0> in the field [process]! Either not a string or null."));
  EXPECT_TRUE(BacklogHas("Invalid entry <1> in the field [process]! Either not a string or null."));
  EXPECT_TRUE(BacklogHas("Invalid value <0> in the field [instVarData] under the key [k]! Either not a string or null."));
  EXPECT_EQ(mixed.instVarData.count("v"), 1u);

  core_testing::ResetCore();
  const InstallationContext wrong(Parse(R"({"process": "A", "instVarData": [], "extLogData": 3})"), base);
  // A "process" member of the wrong type leaves the list empty; the base's "Q" is not used
  // instead, as it would be if the key were absent.
  EXPECT_TRUE(wrong.processList.empty());
  EXPECT_TRUE(wrong.oiidProcesses.empty());
  EXPECT_TRUE(BacklogHas("Invalid field [process] type! Expecting JSON array type."));
  EXPECT_TRUE(BacklogHas("Invalid field [instVarData] type! Expecting JSON object type."));
  EXPECT_TRUE(BacklogHas("Invalid field [extLogData] type! Expecting JSON object type."));
}

TEST(ToolBoxJoinTest, MapsAndSets) {
  // A null pointer and a JSON null must both print as "null", so a caller may join a map that
  // holds unset values.
  std::map<std::string, JSON::ValuePtr> values{{"a", JSON::MakeNumber("1")}, {"b", nullptr}, {"c", JSON::MakeNull()}};
  EXPECT_EQ(ToolBox::JoinMap(values, ", "), "a=1, b=null, c=null");
  EXPECT_EQ(ToolBox::JoinMap({}, ", "), "");
  EXPECT_EQ(ToolBox::JoinSet({"", "x", "y"}, ", "), "x, y");
  EXPECT_EQ(ToolBox::JoinSet({}, "\n"), "");
}

}  // namespace
