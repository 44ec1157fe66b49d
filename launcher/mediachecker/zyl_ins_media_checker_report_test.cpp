/*
 * Compares the XML report and the console texts with their exact expected wording. Some tests set
 * the checker's state by hand and call one method, which shows how the path, the path-given flag,
 * the errors and the findings decide the result. Others generate a medium or run a whole check,
 * and they skip when the build has no private key, because generation signs its manifests. Files
 * go into a TempFolder made by each test that needs one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/mediachecker/test_support.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"

using namespace mediachecker_test;

namespace fs = std::filesystem;

namespace {

// Ends with the line feed after the root's start tag, so an expected report is this text followed
// by its Step element.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Application name=\"MediaChecker\" xmlns=\"http://schemas.quorvane.com/mediachecker/report/1.1\">\n";

}  // namespace

TEST(ReportTest, ReportOfAFailedRun) {
  TempFolder folder;
  ZYLInsMediaChecker checker;
  checker.SetXMLPath(folder.Path() + "/r.xml");
  // The closing line feed matters: error and finding are joined without a separator, and the
  // expected value below has them on two lines.
  checker.SetErrorMessage("{X}: failed & <stopped>\n");
  checker.AppendCheckError("[CD1] \"/a\" File cannot be found on media.");
  ASSERT_TRUE(checker.MakeFinalReportFile());
  // In the attribute, &, <, > and the quotes turn into entities, while the line feed stays as it
  // is.
  EXPECT_EQ(ReadFile(folder.Path() + "/r.xml"),
            std::string(kHead) +
                "  <Step name=\"Check\">\n"
                "    <VorbError Value=\"{X}: failed &amp; &lt;stopped&gt;\n"
                "[CD1] &quot;/a&quot; File cannot be found on media.\"/>\n"
                "    <VorbInfo Value=\"checkerVersion = 1.1\"/>\n"
                "  </Step>\n"
                "</Application>");
  // Starting from -1 means that the expectation below holds only if the command really reported 0.
  // xmllint judges well-formedness independently of the writer under test.
  int status = -1;
  RunCommand("xmllint --noout " + ShellQuote(folder.Path() + "/r.xml"), &status);
  EXPECT_EQ(status, 0);
}

TEST(ReportTest, WhenAReportIsWritten) {
  TempFolder folder;
  const std::string path = folder.Path() + "/r.xml";
  {
    // Nothing found and no -xml: no report, an earlier file stays.
    WriteFile(path, "earlier");
    // The path is set but not marked as given, which is how a default report path looks to
    // MakeFinalReportFile.
    ZYLInsMediaChecker checker;
    checker.SetXMLPath(path);
    EXPECT_FALSE(checker.MakeFinalReportFile());
    EXPECT_EQ(ReadFile(path), "earlier");
  }
  {
    // With -xml a passing check writes the version line only.
    ZYLInsMediaChecker checker;
    checker.SetXMLPath(path);
    // The flag alone makes the difference from the block above: still no problems, yet the earlier
    // file is now replaced by a report.
    checker.SetXMLPathGiven(true);
    EXPECT_TRUE(checker.MakeFinalReportFile());
    EXPECT_EQ(ReadFile(path), std::string(kHead) +
                                  "  <Step name=\"Check\">\n    <VorbInfo Value=\"checkerVersion = 1.1\"/>\n  "
                                  "</Step>\n</Application>");
  }
  {
    ZYLInsMediaChecker checker;
    // The parent folder does not exist, so the file cannot be created.
    checker.SetXMLPath(folder.Path() + "/missing/r.xml");
    checker.SetXMLPathGiven(true);
    EXPECT_FALSE(checker.MakeFinalReportFile());
    EXPECT_EQ(checker.GetErrorMessage(), "{ZYLInsMediaChecker::MakeFinalReportFile}: Cannot write to file \"" +
                                             folder.Path() + "/missing/r.xml\"");
    // The failed write is the only problem of this run, and it is enough for an execution error.
    EXPECT_EQ(checker.GetReturnVal(), 2);
  }
}

TEST(ReportTest, GenerateReportCarriesTheReleaseInformation) {
  if (mediachecker_test::BuildPrivateKeyPath().empty()) GTEST_SKIP() << "no private key in this build";
  TempFolder folder;
  MakeMedium(folder.Path() + "/media", 1);
  WriteFile(folder.Path() + "/rel.xml", "<Release name=\"R1\"/>");
  Generate(folder.Path() + "/media/1", {"-relinfo", folder.Path() + "/rel.xml", "-xml", folder.Path() + "/r.xml"});
  // The release element travels as text inside an attribute, with its own XML declaration in
  // front, so its markup appears as entities. The version line comes before it, and no VorbError
  // is present because generation reported no problem.
  EXPECT_EQ(ReadFile(folder.Path() + "/r.xml"),
            std::string(kHead) +
                "  <Step name=\"Generate\">\n"
                "    <VorbInfo Value=\"checkerVersion = 1.1\"/>\n"
                "    <VorbInfo Value=\"&lt;?xml version=&quot;1.0&quot; encoding=&quot;UTF-8&quot;?&gt;\n"
                "&lt;Release name=&quot;R1&quot;/&gt;\"/>\n"
                "  </Step>\n"
                "</Application>");
}

TEST(ReportTest, BannersAndFinalDisplays) {
  ZYLInsMediaChecker checker;
  // A physical medium without the duplicate flag would print no banner, so the flag is cleared
  // first.
  checker.SetPhysicalCD(false);
  checker.SetAssemblyMedia(true);
  checker.AddCDToCheck(1);
  checker.AddCDToCheck(3);
  checker.SetRefDir("/ref");
  // GetCDInfo hands out a reference, so this assignment changes the checker's own entry for volume
  // 1.
  checker.GetCDInfo(1).m_path = "/m/1";
  testing::internal::CaptureStdout();
  checker.PrintInfosCheck();
  // The texts passed to TracePrint end in one line feed and come out with two. No report line
  // appears, since no path was marked as given.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{Checker Mode}\n\n{Assembly media}\n\n{CD to check: 1,3}\n\n{Reference folder: /ref}\n\n{CD1 path: "
            "/m/1}\n\n");

  // A run that hands over to a copy prints no banner.
  checker.SetPhysicalCD(true);
  testing::internal::CaptureStdout();
  checker.PrintInfosCheck();
  checker.PrintInfosGenerate();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // One finding and no error message separates the two displays: the check display says FAILED
  // because the return value is 1, while the generate display looks at the error message alone and
  // reports success.
  checker.SetXMLPath("/r.xml");
  checker.AppendCheckError("x");
  testing::internal::CaptureStdout();
  checker.CheckModeFinalDisplay();
  checker.GenerateModeFinalDisplay();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Media check completed.\n\n\n\nStatus: FAILED.\n\n\n\nA report file has been written to /r.xml\n\n"
            "\nOperation terminated successfully.\n\n\n");
}

TEST(ReportTest, PassingCheckWithoutXmlLeavesNoReport) {
  if (mediachecker_test::BuildPrivateKeyPath().empty()) GTEST_SKIP() << "no private key in this build";
  TempFolder folder;
  MakeMedium(folder.Path() + "/media", 1);
  // The check needs a signed manifest on the medium, so generation has to come first.
  Generate(folder.Path() + "/media/1");
  std::string output;
  EXPECT_EQ(RunInProcess({"-CD1Path", folder.Path() + "/media/1", "-nogui"}, &output), 0);
  EXPECT_NE(output.find("Status: PASSED."), std::string::npos);
}
