#include "launcher/web/rosette_request_info.h"

#include <gtest/gtest.h>

namespace {

TEST(RosetteRequestInfo, Constructors) {
  const RosetteRequestInfo empty;
  EXPECT_FALSE(empty.valid);
  EXPECT_EQ(empty.ProtocolVersionText(), "N/A");
  const RosetteRequestInfo onlyId("rid-1");
  EXPECT_FALSE(onlyId.valid);
  EXPECT_EQ(onlyId.rosetteId, "rid-1");
  EXPECT_EQ(onlyId.protocolMajor, -1);
  EXPECT_EQ(onlyId.protocolMinor, -1);
  RosetteRequestInfo copy = onlyId;
  copy.valid = true;
  RosetteRequestInfo assigned;
  assigned = copy;
  EXPECT_TRUE(assigned.valid);
  EXPECT_EQ(assigned.rosetteId, "rid-1");
}

TEST(RosetteRequestInfo, TextFormMasksTheTicket) {
  RosetteRequestInfo request("rid-2");
  request.casTgc = "TGT-12-abcdefghijklmnopqrstuvwxyz0123456789-cas";
  request.encryptionWsUrl = "https://p.example/crypt";
  request.casTransientUrl = "https://p.example/transient";
  request.rosetteUrl = "https://p.example/";
  request.protocolMajor = 3;
  request.protocolMinor = 1;
  const std::string text = request.ToString();
  EXPECT_EQ(text.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("RosetteRequestInfo [rosetteId='rid-2', casTgc='", 0), 0u) << text;
  EXPECT_NE(text.find("', encryptionWsUrl='https://p.example/crypt', casTransientUrl='https://p.example/transient', "
                      "rosetteUrl='https://p.example/', protocolVersion='3.1']"),
            std::string::npos)
      << text;
}

TEST(RosetteRequestInfo, CinfoObject) {
  RosetteRequestInfo request;
  EXPECT_EQ(request.ToJSON()->ToString(),
            "{\"cId\": null, \"cCas\": \"\", \"cEncryptWsUrl\": \"\", \"cCasUrl\": \"\", \"cRosetteUrl\": \"\", "
            "\"pVersion\": \"N/A\"}");
  request.rosetteId = "rid-3";
  request.casTgc = "t";
  request.encryptionWsUrl = "e";
  request.casTransientUrl = "c";
  request.rosetteUrl = "r";
  request.protocolMajor = 2;
  request.protocolMinor = 10;
  EXPECT_EQ(request.ToJSON()->ToString(),
            "{\"cId\": \"rid-3\", \"cCas\": \"t\", \"cEncryptWsUrl\": \"e\", \"cCasUrl\": \"c\", \"cRosetteUrl\": \"r\", "
            "\"pVersion\": \"2.10\"}");
}

}  // namespace
