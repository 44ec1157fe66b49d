#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher/foundation/xml_reader.h"
#include "launcher/mediachecker/test_support.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"

using namespace mediachecker_test;

namespace fs = std::filesystem;

namespace {

XML::ElementPtr ParseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  XML::Reader reader(in);
  return reader.Parse()->root;
}

class ManifestTest : public testing::Test {
 protected:
  void SetUp() override {
    if (mediachecker_test::BuildPrivateKeyPath().empty()) GTEST_SKIP() << "no private key in this build";
    m_root = m_folder.Path() + "/media";
    MakeMedium(m_root, 2);
  }
  std::string Manifest(int volume) const { return m_root + "/" + std::to_string(volume) + "/0data/MediaContent.xml"; }

  TempFolder m_folder;
  std::string m_root;
};

}  // namespace

TEST_F(ManifestTest, GenerationIsReproducibleWellFormedAndHashesMatchSha256sum) {
  Generate(m_root + "/1");
  const std::string first1 = ReadFile(Manifest(1));
  const std::string first2 = ReadFile(Manifest(2));
  Generate(m_root + "/1");
  EXPECT_EQ(ReadFile(Manifest(1)), first1);
  EXPECT_EQ(ReadFile(Manifest(2)), first2);

  int status = -1;
  RunCommand("xmllint --noout " + ShellQuote(Manifest(1)) + " " + ShellQuote(Manifest(2)), &status);
  EXPECT_EQ(status, 0);

  // Layout of volume 1's manifest.
  EXPECT_EQ(first1.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Media ZYLHachageSomme=\"", 0), 0u);
  EXPECT_NE(first1.find("\" cdid=\"1\" checkerVersion=\"1.1\">\n  <RelData/>\n  <CDs>\n    <CD>\n      <File hash=\""),
            std::string::npos);
  EXPECT_EQ(first1.substr(first1.size() - 8), "</Media>");

  const XML::ElementPtr media = ParseFile(Manifest(1));
  const std::vector<XML::ElementPtr> cds = media->GetChildElements()[1]->GetChildElements();
  ASSERT_EQ(cds.size(), 2u);
  std::vector<std::string> paths;
  for (std::size_t v = 0; v < cds.size(); ++v) {
    for (const XML::ElementPtr& file : cds[v]->GetChildElements()) {
      const std::string path = file->GetAttribute("path", "");
      if (v == 0) paths.push_back(path);
      const std::string onDisk = m_root + "/" + std::to_string(v + 1) + path;
      EXPECT_EQ(file->GetAttribute("hash", ""), RunCommand("sha256sum " + ShellQuote(onDisk)).substr(0, 64)) << path;
    }
  }
  // Byte order of the paths; the manifest itself and ".vs" are not listed.
  EXPECT_EQ(paths, (std::vector<std::string>{"/1.txt", "/B.txt", "/a.txt", "/a/inner.txt", "/a0", "/data1.bin"}));

  // Volume 2 is tied to volume 1 and holds no file list.
  const XML::ElementPtr media2 = ParseFile(Manifest(2));
  EXPECT_EQ(media2->GetAttribute("packageHash", ""), "ZYLHachageSomme=" + media->GetAttribute("ZYLHachageSomme", ""));
  EXPECT_EQ(media2->GetAttribute("cdid", ""), "2");
  ASSERT_EQ(media2->GetChildElements().size(), 1u);
  EXPECT_EQ(media2->GetChildElements()[0]->GetName(), "RelData");
}

TEST_F(ManifestTest, ReleaseInformationAndReferenceDirectory) {
  WriteFile(m_folder.Path() + "/rel.xml", "<?xml version=\"1.0\"?>\n<R version=\"7\"><Item>x</Item></R>");
  const std::string ref = m_folder.Path() + "/ref";
  Generate(m_root + "/1", {"-relinfo", m_folder.Path() + "/rel.xml", "-refDir", ref});
  EXPECT_FALSE(fs::exists(Manifest(1)));
  EXPECT_FALSE(fs::exists(Manifest(2)));
  for (int v = 1; v <= 2; ++v) {
    const XML::ElementPtr media = ParseFile(ref + "/" + std::to_string(v) + "/0data/MediaContent.xml");
    const XML::ElementPtr relData = media->GetChildElements()[0];
    ASSERT_EQ(relData->GetChildElements().size(), 1u);
    EXPECT_EQ(relData->GetChildElements()[0]->GetName(), "R");
    EXPECT_EQ(relData->GetChildElements()[0]->GetAttribute("version", ""), "7");
  }
}

TEST_F(ManifestTest, ConsoleLinesOfGeneration) {
  std::string output;
  EXPECT_EQ(RunInProcess({"-generate", "-CD1Path", m_root + "/1", "-privKey", mediachecker_test::BuildPrivateKeyPath()},
                         &output),
            0);
  const std::string hash = RunCommand("sha256sum " + ShellQuote(m_root + "/1/a0")).substr(0, 64);
  EXPECT_NE(output.find("<Media Volume 1>\n\n"), std::string::npos);
  EXPECT_NE(output.find("[CD1] hash=" + hash + "\tpath=/a0\n\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nOperation terminated successfully.\n\n\n"), std::string::npos);
}

TEST_F(ManifestTest, SpecialFilesStopGeneration) {
  int status = -1;
  RunCommand("mkfifo " + ShellQuote(m_root + "/2/pipe"), &status);
  ASSERT_EQ(status, 0);
  ZYLInsMediaChecker checker;
  testing::internal::CaptureStdout();
  checker.Execute({"", "-generate", "-CD1Path", m_root + "/1", "-privKey", mediachecker_test::BuildPrivateKeyPath()});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(checker.GetReturnVal(), 2);
  EXPECT_EQ(checker.GetErrorMessage(),
            "{ZYLInsMediaChecker::PopulateCDElementWithFiles}: An error was encountered when parsing CD2's file under \"" +
                m_root + "/2\" /pipe: Device, pipe or socket, not checked.");
  EXPECT_FALSE(fs::exists(Manifest(1)));
}

TEST(FilePathOrderTest, BytesUnsignedAndPrefixFirst) {
  auto file = [](const std::string& path) {
    XML::ElementPtr element = XML::Element::Create("File");
    element->SetAttribute("path", path);
    return element;
  };
  const std::vector<std::string> ordered = {"",       "/B",          "/a",     "/a.txt", "/a/b",
                                            "/a0",    "/a\x7f",      "/a\xc3\xa9"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(ZYLInsMediaChecker::FilePathLess(file(ordered[i]), file(ordered[i + 1]))) << i;
    EXPECT_FALSE(ZYLInsMediaChecker::FilePathLess(file(ordered[i + 1]), file(ordered[i]))) << i;
  }
  EXPECT_FALSE(ZYLInsMediaChecker::FilePathLess(XML::Element::Create("File"), file("")));
}
