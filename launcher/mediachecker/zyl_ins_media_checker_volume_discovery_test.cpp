/*
 * Runs the option parser and the verifier on media built in a temporary folder and examines what
 * the discovery leaves in the checker: the error message, the layout flags, the paths and the
 * volume records. Discover carries out one such run and hands back the checker. The check mode
 * cases mostly let Generate write the manifest first and then rename, move or delete parts of the
 * tree before running Discover again. Each later step in a test therefore builds on the folder
 * state left by the steps before it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "launcher/mediachecker/test_support.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_media_checker_option_parser.h"
#include "launcher/mediachecker/zyl_ins_media_checker_option_verifier.h"

using namespace mediachecker_test;

namespace fs = std::filesystem;

namespace {

// Parses and verifies the arguments as a run does; the checker keeps what
// the discovery found.
std::unique_ptr<ZYLInsMediaChecker> Discover(std::vector<std::string> args, std::string* output = nullptr) {
  args.insert(args.begin(), "");
  auto checker = std::make_unique<ZYLInsMediaChecker>();
  ZYLInsMediaCheckerOptionParser parser(*checker);
  parser.StartParser(args);
  // An EXPECT and not an ASSERT, since a failing ASSERT returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(parser.GetOptionReturnVal(), 0);
  ZYLInsMediaCheckerOptionVerifier verifier(*checker);
  // Standard output is captured so that a test can search the trace lines for the folders that
  // were tried.
  testing::internal::CaptureStdout();
  verifier.StartVerification(args);
  const std::string printed = testing::internal::GetCapturedStdout();
  if (output != nullptr) *output = printed;
  // Removes the report folder of this run, so that the many calls do not leave folders behind.
  if (!checker->GetDefaultReportFolder().empty()) fs::remove_all(checker->GetDefaultReportFolder());
  return checker;
}

std::vector<std::string> CheckArgs(const std::string& cd1Path, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"-CD1Path", cd1Path, "-nogui", "-noUserInput"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class VolumeDiscoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so without a key no test gets as far as
    // generating a manifest.
    if (mediachecker_test::BuildPrivateKeyPath().empty()) GTEST_SKIP() << "no private key in this build";
  }
  TempFolder m_folder;
};

}  // namespace

TEST_F(VolumeDiscoveryTest, SeveralVolumesOfAFileTree) {
  const std::string root = m_folder.Path() + "/media";
  MakeMedium(root, 3);
  Generate(root + "/1");
  auto checker = Discover(CheckArgs(root + "/1"));
  ASSERT_EQ(checker->GetErrorMessage(), "");
  EXPECT_FALSE(checker->IsAssemblyMedia());
  EXPECT_FALSE(checker->IsPhysicalCD());
  // For a file tree the root is the folder that holds volume 1.
  EXPECT_EQ(checker->GetMediaRootPath(), root);
  const std::vector<CDInfo>& records = checker->GetCDInfos();
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].m_id, i + 1);
    EXPECT_EQ(records[i].m_path, root + "/" + std::to_string(i + 1));
    EXPECT_TRUE(records[i].m_checkable);
    EXPECT_NE(records[i].m_mediaContent, nullptr);
  }
  // These are the numbers of children of the first two volume elements in the manifest of volume
  // 1.
  EXPECT_EQ(records[0].m_numberOfFiles, 6);
  EXPECT_EQ(records[1].m_numberOfFiles, 4);
}

TEST_F(VolumeDiscoveryTest, SelectedVolumesOnly) {
  const std::string root = m_folder.Path() + "/media";
  MakeMedium(root, 2);
  Generate(root + "/1");
  // Volume 7 has no element in the manifest, so the selection alone does not create a record and
  // two remain. Volume 1 is not selected, yet its manifest is loaded because it describes volume
  // 2.
  auto checker = Discover(CheckArgs(root + "/1", {"-cds", "2,7"}));
  ASSERT_EQ(checker->GetErrorMessage(), "");
  EXPECT_FALSE(checker->GetCDInfo(1).m_checkable);
  EXPECT_NE(checker->GetCDInfo(1).m_mediaContent, nullptr);
  EXPECT_TRUE(checker->GetCDInfo(2).m_checkable);
  EXPECT_EQ(checker->GetCDInfos().size(), 2u);
}

TEST_F(VolumeDiscoveryTest, MissingVolumeHasNoPath) {
  const std::string root = m_folder.Path() + "/media";
  MakeMedium(root, 3);
  Generate(root + "/1");
  // The manifest still lists three volumes, so volume 3 gets a record, but no folder is found for
  // it. That is no error at this stage.
  fs::remove_all(root + "/3");
  auto checker = Discover(CheckArgs(root + "/1"));
  EXPECT_EQ(checker->GetErrorMessage(), "");
  EXPECT_EQ(checker->GetCDInfo(3).m_path, "");
  EXPECT_EQ(checker->GetCDInfo(3).m_mediaContent, nullptr);
}

TEST_F(VolumeDiscoveryTest, AssemblyLayout) {
  const std::string plain = m_folder.Path() + "/plain";
  MakeMedium(plain, 2);
  Generate(plain + "/1");
  const std::string assembly = m_folder.Path() + "/assembly";
  // Builds assembly/1/1 and assembly/2/2. The "0data" folder beside each volume marks the assembly
  // layout, and the index file next to it, such as assembly/1/1.txt, is what makes CheckPhysicalCD
  // treat the medium as not physical.
  for (int a = 1; a <= 2; ++a) {
    const std::string volume = assembly + "/" + std::to_string(a);
    fs::create_directories(volume + "/0data");
    WriteFile(volume + "/" + std::to_string(a) + ".txt", "assembly volume");
    fs::rename(plain + "/" + std::to_string(a), volume + "/" + std::to_string(a));
  }
  auto checker = Discover(CheckArgs(assembly + "/1/1"));
  ASSERT_EQ(checker->GetErrorMessage(), "");
  EXPECT_TRUE(checker->IsAssemblyMedia());
  EXPECT_FALSE(checker->IsPhysicalCD());
  EXPECT_EQ(checker->GetMediaRootPath(), assembly);
  EXPECT_EQ(checker->GetMediaSubPath(), "");
  EXPECT_EQ(checker->GetAMCdCount(), 2);
  EXPECT_EQ(checker->GetCDInfo(1).m_amCdId, 1);
  // The search tries assembly/1/2 first, which does not exist, and then finds assembly/2/2.
  EXPECT_EQ(checker->GetCDInfo(2).m_path, assembly + "/2/2");

  // A file in the assembly root is refused.
  WriteFile(assembly + "/stray.txt", "");
  EXPECT_EQ(Discover(CheckArgs(assembly + "/1/1"))->GetErrorMessage(),
            "{ZYLInsMediaCheckerOptionVerifier::FindAMCdCount}: There is a file found in the AM cd folder, there "
            "should only be folders there.");
  fs::remove(assembly + "/stray.txt");

  // An assembly volume is a folder named by its number; a number beyond int
  // is refused.
  fs::rename(assembly + "/1", assembly + "/99999999999");
  // The name passes the digits test and the folder count still succeeds, so the error comes from
  // the conversion to int.
  EXPECT_EQ(Discover(CheckArgs(assembly + "/99999999999/1"))->GetErrorMessage(),
            "{ZYLInsMediaCheckerOptionVerifier::CheckIfMediaInAM}: The CDid: \"99999999999\" could not be translated "
            "from a string to an int. stoi argument out of range");
  // A folder with another name that holds "0data" is the medium itself.
  fs::rename(assembly + "/99999999999", assembly + "/A1");
  // The root is now assembly/A1, where volume 2 does not exist. The empty error message shows that
  // a missing volume does not fail the discovery.
  checker = Discover(CheckArgs(assembly + "/A1/1"));
  EXPECT_EQ(checker->GetErrorMessage(), "");
  EXPECT_FALSE(checker->IsAssemblyMedia());
}

TEST_F(VolumeDiscoveryTest, NoSearchLeavesTheMedium) {
  const std::string root = m_folder.Path() + "/outer/media";
  MakeMedium(root, 1);
  Generate(root + "/1");
  // An entry "0data" above the medium does not make it an assembly medium.
  fs::create_directories(m_folder.Path() + "/outer/0data");
  // There is now an "0data" two and three folders above volume 1. The folder that holds volume 1
  // is "media", which is no number, so neither of them is looked at.
  fs::create_directories(m_folder.Path() + "/0data");
  auto checker = Discover(CheckArgs(root + "/1"));
  EXPECT_EQ(checker->GetErrorMessage(), "");
  EXPECT_FALSE(checker->IsAssemblyMedia());

  // A manifest above the medium is never read in place of the volume's own.
  fs::rename(root + "/1/0data/MediaContent.xml", m_folder.Path() + "/outer/0data/MediaContent.xml");
  // Puts a manifest at both levels above the medium, so a search that climbed too far would find
  // one and succeed.
  fs::copy_file(m_folder.Path() + "/outer/0data/MediaContent.xml", m_folder.Path() + "/0data/MediaContent.xml");
  std::string output;
  checker = Discover(CheckArgs(root + "/1"), &output);
  EXPECT_EQ(checker->GetErrorMessage(), "{ZYLInsMediaCheckerOptionVerifier::FindMediaContent}: \"" + root +
                                            "/1/0data/MediaContent.xml\" input file is missing or cannot be accessed.");
  // The trace names each candidate that could not be read. The absence of the outer folder shows
  // that it was not even tried.
  EXPECT_EQ(output.find("outer/0data"), std::string::npos) << output;

  // The folder that holds the volume folders is part of the medium.
  fs::create_directories(root + "/0data");
  fs::rename(m_folder.Path() + "/outer/0data/MediaContent.xml", root + "/0data/MediaContent.xml");
  // Its "0data" does not make the medium an assembly volume: the folder is not
  // named by a number, and the check passes.
  checker = Discover(CheckArgs(root + "/1"));
  // The volume's own manifest is gone, so this one comes from the second candidate, the "0data"
  // beside the volume folder.
  EXPECT_NE(checker->GetCDInfo(1).m_mediaContent, nullptr);
  EXPECT_EQ(checker->GetErrorMessage(), "");
  EXPECT_FALSE(checker->IsAssemblyMedia());
  // Goes beyond the discovery: a whole check has to succeed with the manifest kept there.
  EXPECT_EQ(mediachecker_test::RunInProcess(CheckArgs(root + "/1")), 0);
}

TEST_F(VolumeDiscoveryTest, GenerateModeVolumeFolders) {
  const std::string root = m_folder.Path() + "/media";
  MakeMedium(root, 2);
  const std::string key = mediachecker_test::BuildPrivateKeyPath();
  // Files beside the volume folders do not count.
  WriteFile(root + "/readme.txt", "");
  auto checker = Discover({"-generate", "-privKey", key, "-CD1Path", root + "/1"});
  EXPECT_EQ(checker->GetErrorMessage(), "");
  EXPECT_EQ(checker->GetCDInfos().size(), 2u);
  EXPECT_EQ(checker->GetCDInfo(2).m_path, root + "/2");
  // In generate mode the sub path holds the folder of the volume folders, unlike the empty one of
  // an assembly medium.
  EXPECT_EQ(checker->GetMediaSubPath(), root);

  // A third folder makes "3" expected.
  fs::create_directories(root + "/docs");
  // The folders are now "1", "2" and "docs": three in number, so "3" is looked for and reported,
  // not "docs".
  checker = Discover({"-generate", "-privKey", key, "-CD1Path", root + "/1"});
  EXPECT_EQ(checker->GetErrorMessage(), "{ZYLInsMediaCheckerOptionVerifier::FindOtherCDsInfosGenerateMode}: The \"3\" "
                                        "folder, expected to be found at \"" +
                                            root + "/\", was not there.");

  // Generate mode refuses a volume 1 that is not a folder named "1".
  fs::remove_all(root + "/docs");
  // Volume 1 is about to be pointed at the folder "2". With this index file in place the first
  // verification passes, and the refusal comes from CheckPhysicalCD.
  WriteFile(root + "/2/1.txt", "");
  checker = Discover({"-generate", "-privKey", key, "-CD1Path", root + "/2"});
  EXPECT_EQ(checker->GetErrorMessage(), "{ZYLInsMediaCheckerOptionVerifier::CheckPhysicalCD}: Generate mode and "
                                        "physical CD, or no CD directories");
}

TEST_F(VolumeDiscoveryTest, IndexFilesAndFolderNames) {
  const std::string root = m_folder.Path() + "/media";
  MakeMedium(root, 2);
  Generate(root + "/1");
  // Changes nothing but the case of the extension, which is enough for the index file not to be
  // recognised.
  fs::rename(root + "/1/1.txt", root + "/1/1.TXT");
  EXPECT_EQ(Discover(CheckArgs(root + "/1"))->GetErrorMessage(),
            "{ZYLInsMediaCheckerOptionVerifier::ValidateIndexDotTxt}: Could not find \"1.txt\" in the folder \"" + root +
                "/1\"");
  fs::rename(root + "/1/1.TXT", root + "/1/1.txt");

  // Volume 2 named by "-2" after a folder that is not "2".
  fs::rename(root + "/2", root + "/x");
  // A path given for volume 2 is taken without a search. Its name is compared because volume 1
  // lies in a folder named "1", which makes the medium not physical.
  EXPECT_EQ(Discover(CheckArgs(root + "/1", {"-2", root + "/x"}))->GetErrorMessage(),
            "{ZYLInsMediaCheckerOptionVerifier::CheckPathNameAndTxtFile}: Wrong folder name for CD2,\"x\" was found "
            "when \"2\" was expected.");
}

TEST_F(VolumeDiscoveryTest, ManifestWithoutFilesForVolume1) {
  const std::string root = m_folder.Path() + "/media";
  MakeMedium(root, 1);
  // One volume element without children gives a file count of 0. The manifest itself is readable,
  // so the failure comes from VerifyCDInfo and not from the search.
  WriteFile(root + "/1/0data/MediaContent.xml", "<Media><RelData/><CDs><CD/></CDs></Media>");
  EXPECT_EQ(Discover(CheckArgs(root + "/1"))->GetErrorMessage(),
            "{ZYLInsMediaCheckerOptionVerifier::VerifyCDInfo}: CD at: \"" + root +
                "/1\" doesn't have a valid number of files.");
  // The elements are left unclosed, so the file cannot be parsed. The message expected next is the
  // one of the search, which has replaced the parse error.
  WriteFile(root + "/1/0data/MediaContent.xml", "<Media><CDs>");
  std::string output;
  EXPECT_EQ(Discover(CheckArgs(root + "/1"), &output)->GetErrorMessage(),
            "{ZYLInsMediaCheckerOptionVerifier::FindMediaContent}: \"" + root +
                "/1/0data/MediaContent.xml\" input file is missing or cannot be accessed.");
  ZYLInsMediaChecker checker;
  ZYLInsMediaCheckerOptionVerifier verifier(checker);
  // A direct call, without FindMediaContent around it, keeps the parse error visible in the
  // checker.
  EXPECT_EQ(verifier.ExtractMediaContent(root + "/1/0data/MediaContent.xml"), nullptr);
  // Searching backwards from position 0 can match at the start alone, so this compares a prefix.
  // The parser's own wording after it is left open.
  EXPECT_EQ(checker.GetErrorMessage().rfind(
                "{ZYLInsMediaCheckerOptionVerifier::ExtractMediaContent}: Failed to parse the file at: \"" + root +
                    "/1/0data/MediaContent.xml\" ",
                0),
            0u)
      << checker.GetErrorMessage();
}
