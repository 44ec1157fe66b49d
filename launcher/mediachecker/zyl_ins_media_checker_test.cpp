/*
 * Pins the state a fresh checker starts with and the rules of its volume records: a lookup by id
 * appends a record when none matches, and a stable sort by id keeps equal ids in their earlier
 * order. It also has a public key set twice, to show that the checker owns its keys.
 */
#include "launcher/mediachecker/zyl_ins_media_checker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "launcher/mediachecker/built_in_public_key.h"

TEST(MediaCheckerSettingsTest, FreshCheckerDefaults) {
  ZYLInsMediaChecker checker;
  EXPECT_TRUE(checker.IsCheckMode());
  EXPECT_FALSE(checker.IsGenerateMode());
  EXPECT_TRUE(checker.IsGUI());
  EXPECT_TRUE(checker.IsPhysicalCD());
  EXPECT_FALSE(checker.IsDuplicate());
  EXPECT_FALSE(checker.IsStopRequested());
  EXPECT_FALSE(checker.IsNoUserInput());
  EXPECT_FALSE(checker.IsAssemblyMedia());
  EXPECT_EQ(checker.GetXMLPath(), "");
  EXPECT_FALSE(checker.IsXMLPathGiven());
  EXPECT_TRUE(checker.GetCDsToCheck().empty());
  EXPECT_EQ(checker.GetErrorMessage(), "");
  EXPECT_EQ(checker.GetCheckErrors(), "");
  EXPECT_EQ(checker.GetAMCdCount(), 0);
  EXPECT_EQ(checker.GetPrivKey(), nullptr);
  EXPECT_EQ(checker.GetPubKey(), nullptr);
}

TEST(MediaCheckerSettingsTest, GetCDInfoAppendsOnceThenFinds) {
  ZYLInsMediaChecker checker;
  CDInfo& created = checker.GetCDInfo(3);
  EXPECT_EQ(created.m_id, 3);
  EXPECT_EQ(created.m_path, "");
  EXPECT_EQ(created.m_numberOfFiles, -1);
  EXPECT_FALSE(created.m_checkable);
  EXPECT_EQ(created.m_amCdId, 0);
  EXPECT_EQ(created.m_mediaContent, nullptr);
  // The write goes through the returned reference into the checker's own record. The reference is
  // not used after the lookup of id 1 below, since appending to the vector may move its records.
  created.m_path = "/m/3";
  EXPECT_EQ(checker.GetCDInfo(3).m_path, "/m/3");
  EXPECT_EQ(checker.GetCDInfos().size(), 1u);
  checker.GetCDInfo(1);
  EXPECT_EQ(checker.GetCDInfos().size(), 2u);
}

TEST(MediaCheckerSettingsTest, RecordsOrderByIdKeepingEqualOnes) {
  std::vector<CDInfo> records = {CDInfo(3), CDInfo(1), CDInfo(2), CDInfo(1)};
  records[1].m_path = "first";
  records[3].m_path = "second";
  // With std::sort the two records of id 1 could change places, and "first" might no longer come
  // before "second".
  std::stable_sort(records.begin(), records.end(), CDInfo::IdLess);
  EXPECT_EQ(records[0].m_path, "first");
  EXPECT_EQ(records[1].m_path, "second");
  EXPECT_EQ(records[3].m_id, 3);
  CDInfo negative(1);
  negative.m_amCdId = -4;
  EXPECT_EQ(negative.GetAMCdIdString(), "-4");
}

TEST(MediaCheckerSettingsTest, KeysAreOwnedAndReleased) {
  // AddressSanitizer's leak check fails the run when a key outlives its checker.
  ZYLInsMediaChecker checker;
  const std::string pem(ZYLInsMediaCheckerBuiltInPublicKey());
  checker.SetPubKey(checker.StrToEVP_PKEY(pem, ZYLInsMediaChecker::KeyKind::Public));
  // Replaces a key already held, so the first one has to be released here and not merely at
  // destruction.
  checker.SetPubKey(checker.StrToEVP_PKEY(pem, ZYLInsMediaChecker::KeyKind::Public));
  EXPECT_NE(checker.GetPubKey(), nullptr);
}
