/*
 * Checks the record's identifiers, its text and JSON forms, and how it reads its content flag and
 * target folder. Most cases start from one fully filled record and vary the flag, the trust mark
 * or the build id; others build sparse records by hand. The expected ids are fixed numbers, so a
 * change in the order or format of the hashed text shows up as a failure. The tests touch the real
 * file system and expect "/tmp" to exist.
 */
#include "launcher/install/cygnet_install.h"

#include <gtest/gtest.h>

namespace {

// Ids below were computed with an independent FNV-1a (Python) over the id and
// content strings the record is made of.
CygnetInstall FullRecord(const std::string& bigContent, bool trusted, const std::string& lastBuildId = "B42") {
  // The constructor looks for the target on disk, so an existing folder is needed for a valid
  // record. The second application has an empty product line to exercise empty texts. Apart from
  // bigContent, the values feed the hashes, so editing one means recomputing the expected ids.
  return CygnetInstall("R2025x", "GA1", "SP2", "VQ", "Vantorix Quorvane", "/tmp", "Reg1", "Full", "linux_x64",
                       "Standard", {"PL1", "PL2"}, {"p1", "p2"}, {"x1"},
                       {CygnetInstall::App("app1", "brandA", "wbA"), CygnetInstall::App("app2", "", "wbB")},
                       lastBuildId, bigContent, trusted);
}

// The two forms differ on the empty product line of app2: the text leaves it blank, the JSON
// writes null.
TEST(CygnetInstall, TextAndJsonFormsByteForByte) {
  const CygnetInstall record = FullRecord("True", true);
  EXPECT_TRUE(record.IsValid());
  EXPECT_TRUE(record.IsTrusted());
  EXPECT_EQ("17566638496109717264", record.GetId());
  EXPECT_EQ(
      "CygnetInstall[id:17566638496109717264|cntId:14905838020660149522|level:R2025x|GAlevel:GA1|SPlevel:SP2|"
      "shortName:VQ|longName:Vantorix Quorvane|targetPath:/tmp|registry_Identifier:Reg1|installationType:Full|"
      "osds:linux_x64|type:Standard|Trusted:true|lastBuildId:B42|isContentInstalled:1|installedXtraProcesses:[x1]|"
      "installedProcesses:[p1,p2]|productLine:[PL1,PL2]|apps:[[appsId:app1,appProductLine:brandA,workbench:wbA],"
      "[appsId:app2,appProductLine:,workbench:wbB]]]",
      record.ToString());
  EXPECT_EQ(record.ToString(), ToolBox::ToString(record));
  EXPECT_EQ(
      R"({"id": "17566638496109717264", "cntId": "14905838020660149522", "level": "R2025x", )"
      R"("GAlevel": "GA1", "SPlevel": "SP2", "shortName": "VQ", "longName": "Vantorix Quorvane", )"
      R"("targetPath": "/tmp", "registry_Identifier": "Reg1", "installationType": "Full", )"
      R"("osds": "linux_x64", "type": "Standard", "Trusted": true, "lastBuildId": "B42", )"
      R"("isContentInstalled": true, "installedXtraProcesses": ["x1"], "installedProcesses": ["p1", )"
      R"("p2"], "productLine": ["PL1", "PL2"], "apps": [{"appsId": "app1", "appProductLine": "brandA", )"
      R"("workbench": "wbA"}, {"appsId": "app2", "appProductLine": null, "workbench": "wbB"}]})",
      record.ToJSON()->ToString());
}

// The trust mark is part of the id string and so moves both hashes, while the build id is appended
// to the content string alone and must leave the id as it was.
TEST(CygnetInstall, TrustedAndBuildIdChangeTheRightIds) {
  const CygnetInstall trusted = FullRecord("", true);
  const CygnetInstall untrusted = FullRecord("", false);
  const CygnetInstall otherBuild = FullRecord("", true, "B43");
  EXPECT_EQ("4692103173075273272", untrusted.GetId());
  // No getter returns cntId, so it is looked up in the printed form; the bars on both sides make
  // the whole number match.
  EXPECT_NE(std::string::npos, untrusted.ToString().find("|cntId:9514264910211516394|"));
  EXPECT_NE(trusted.GetId(), untrusted.GetId());
  EXPECT_EQ(trusted.GetId(), otherBuild.GetId());
  // "CygnetInstall[id:" takes 17 characters, the id 20 and "|cntId:" 7, so 60 characters reach 16
  // digits into cntId. They stop long before lastBuildId, which would differ in the full texts
  // anyway.
  EXPECT_NE(trusted.ToString().substr(0, 60), otherBuild.ToString().substr(0, 60));  // the content ids differ
}

TEST(CygnetInstall, BigContentTexts) {
  struct Case {
    const char* text;
    int expected;
    const char* json;  // the member as it appears, or "" when left out
  };
  const Case cases[] = {
      {"true", 1, R"("isContentInstalled": true)"},  {"TRUE", 1, R"("isContentInstalled": true)"},
      {"True", 1, R"("isContentInstalled": true)"},  {"false", 2, R"("isContentInstalled": false)"},
      {"FaLsE", 2, R"("isContentInstalled": false)"}, {"yes", 3, ""},
      {"", 3, ""},                                   {" true", 3, ""},
  };
  for (const Case& c : cases) {
    const CygnetInstall record = FullRecord(c.text, false);
    EXPECT_NE(std::string::npos, record.ToString().find("|isContentInstalled:" + std::to_string(c.expected) + "|"))
        << c.text;
    const std::string json = record.ToJSON()->ToString();
    // An empty expectation marks the undetermined cases. Searching for an empty text would succeed
    // at once, so the absence of the member's name is checked instead.
    if (*c.json) {
      EXPECT_NE(std::string::npos, json.find(c.json)) << c.text;
    }
    else EXPECT_EQ(std::string::npos, json.find("isContentInstalled")) << c.text;
  }
}

TEST(CygnetInstall, EmptyTextsAndListsAndEmptyProductLineItems) {
  const CygnetInstall record("L", "", "", "", "", "/", "", "Common", "", "", {"a", "", "b", ""}, {}, {}, {}, "", "",
                             false);
  // The ids are taken from the record itself, so this comparison covers the layout, the nulls and
  // the equality of both hashes, not a fixed hash value.
  EXPECT_EQ(
      R"({"id": ")" + record.GetId() +
          R"(", "cntId": ")" + record.GetId() +  // nothing beyond the id string: the same hash
          R"(", "level": "L", "GAlevel": null, "SPlevel": null, "shortName": null, "longName": null, )"
          R"("targetPath": "/", "registry_Identifier": null, "installationType": "Common", "osds": null, )"
          R"("type": null, "Trusted": false, "lastBuildId": null, "installedXtraProcesses": null, )"
          R"("installedProcesses": null, "productLine": ["a", null, "b", null], "apps": null})",
      record.ToJSON()->ToString());
  EXPECT_NE(std::string::npos,
            record.ToString().find("|installedXtraProcesses:[]|installedProcesses:[]|productLine:[a,,b,]|apps:[]]"));
  // Empty items add nothing to the id string: the same as "ab".
  const CygnetInstall joined("L", "", "", "", "", "/", "", "Common", "", "", {"ab"}, {}, {}, {}, "", "", false);
  // Both id strings come out as "L/Commonab": level, target path, installation type, then the
  // product lines run together.
  EXPECT_EQ(joined.GetId(), record.GetId());
}

TEST(CygnetInstall, MissingFolderGivesAnInvalidRecordWithIds) {
  const CygnetInstall record("L", "", "", "", "", "/nonexistent/cygnet/install", "", "T", "", "", {}, {}, {}, {}, "",
                             "", false);
  EXPECT_FALSE(record.IsValid());
  EXPECT_FALSE(record.GetId().empty());
  // A default record has gone through no hashing and no folder test: its flags keep their declared
  // defaults, and 3 stands for undetermined.
  const CygnetInstall defaulted;
  EXPECT_FALSE(defaulted.IsValid());
  EXPECT_FALSE(defaulted.IsTrusted());
  EXPECT_NE(std::string::npos, defaulted.ToString().find("|isContentInstalled:3|"));
}

}  // namespace
