#include "launcher/web/rosette_request_info.h"

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"

namespace {

const char* const kTicket = "TGT-12-abcdefghijklmnopqrstuvwxyz0123456789-cas";

class RosetteRequestInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { core_testing::ResetCore(); }
  void TearDown() override { core_testing::ResetCore(); }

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
  EXPECT_EQ(onlyId.protocolVersion.major, -1);
  EXPECT_EQ(onlyId.protocolVersion.minor, -1);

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
  EXPECT_EQ(assigned.ToJSON()->ToString(), full.ToJSON()->ToString());

  const RosetteRequestInfo badVersion("rid-3", "", "", "", "three", "");
  EXPECT_TRUE(badVersion.valid);
  EXPECT_FALSE(badVersion.protocolVersion.IsValid());
  EXPECT_TRUE(LogHas("[RosetteRequestInfo::RosetteRequestInfo] The given DaemonVersion string is invalid: [three]"));
  EXPECT_NE(badVersion.ToJSON()->ToString().find("\"pVersion\": \"N/A\""), std::string::npos);
}

TEST_F(RosetteRequestInfoTest, TextFormAndLogNeverShowTheTicket) {
  // A ticket of the usual shape, and one that no ticket pattern would catch.
  for (const std::string& ticket : {std::string(kTicket), std::string("opaque-sso-secret")}) {
    Logger::ResetForTests();
    const RosetteRequestInfo request("rid-2", ticket, "https://p.example/crypt", "https://p.example/",
                                     "3.1", "https://p.example/transient");
    EXPECT_EQ(request.ToString(),
              "RosetteRequestInfo [rosetteId='rid-2', casTgc='*', encryptionWsUrl='https://p.example/crypt', "
              "casTransientUrl='https://p.example/transient', rosetteUrl='https://p.example/', protocolVersion='3.1']");
    EXPECT_TRUE(LogHas("[RosetteRequestInfo::Init] Init request info: RosetteRequestInfo [rosetteId='rid-2'"));
    EXPECT_FALSE(LogHas(ticket));
  }
  EXPECT_NE(RosetteRequestInfo("rid").ToString().find("casTgc=''"), std::string::npos);
}

TEST_F(RosetteRequestInfoTest, CinfoObjectMembersInOrder) {
  RosetteRequestInfo request;
  EXPECT_EQ(request.ToJSON()->ToString(),
            "{\"cId\": null, \"cCas\": \"\", \"cEncryptWsUrl\": \"\", \"cCasUrl\": \"\", \"cRosetteUrl\": \"\", "
            "\"pVersion\": \"N/A\"}");
  request = RosetteRequestInfo("rid-3", "t", "e", "r", "2.10", "c");
  EXPECT_EQ(request.ToJSON()->ToString(),
            "{\"cId\": \"rid-3\", \"cCas\": \"t\", \"cEncryptWsUrl\": \"e\", \"cCasUrl\": \"c\", \"cRosetteUrl\": \"r\", "
            "\"pVersion\": \"2.10\"}");
}

TEST(StripAfterHash, Cuts) {
  EXPECT_EQ(ToolBox::StripAfterHash("", true, true), "");
  EXPECT_EQ(ToolBox::StripAfterHash("#x", true, false), "");
  EXPECT_EQ(ToolBox::StripAfterHash("a?q#f", true, false), "a?q");
  EXPECT_EQ(ToolBox::StripAfterHash("a?q#f", true, true), "a");
  EXPECT_EQ(ToolBox::StripAfterHash("a?q#f", false, false), "a?q#f");
}

}  // namespace
