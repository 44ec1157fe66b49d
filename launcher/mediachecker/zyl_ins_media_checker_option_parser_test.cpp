/*
 * Runs the option parser on short argument lists and checks the final state, the error text, the
 * printed text and the settings left in the checker. `Parse` works on a checker that the caller
 * owns, so a test can look at the settings afterwards. The cases cover malformed options, repeated
 * options, volume lists, help and the digit test.
 */
#include "launcher/mediachecker/zyl_ins_media_checker_option_parser.h"

#include <gtest/gtest.h>

#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_msg.h"

namespace {

struct ParseResult {
  int state;
  std::string error;
  std::string output;
};

ParseResult Parse(ZYLInsMediaChecker& checker, std::vector<std::string> args) {
  // Reading starts at index 1, so without this entry the first real argument would be skipped.
  args.insert(args.begin(), "ZYLInsMediaCheck");
  ZYLInsMediaCheckerOptionParser parser(checker);
  testing::internal::CaptureStdout();
  parser.StartParser(args);
  ParseResult result{parser.GetOptionReturnVal(), checker.GetErrorMessage(), testing::internal::GetCapturedStdout()};
  // Quiet mode is not part of the checker: a "-quiet" in the arguments would otherwise silence the
  // tests that follow.
  ZYLInsMsg::SetQuiet(false);
  return result;
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string error;
};

}  // namespace

TEST(OptionParserTest, ErrorsStopAtTheFirstBadElement) {
  // In "-xml -quiet" the second element counts as the next option and not as a file name. "-3x" is
  // no volume number because a letter follows the digit, while "-99999999999" has the right form
  // and fails in the conversion to int.
  const ErrorCase cases[] = {
      {{"-xml"}, "-xml: missing value(s)"},
      {{"-xml", "-quiet"}, "-xml: missing value(s)"},
      {{"-xml", ""}, "-xml: missing value(s)"},
      {{"-cds", "2,x"}, ": invalid argument invalid stoi argument"},
      {{"-cds", "99999999999"}, ": invalid argument stoi argument out of range"},
      {{"-3"}, "-3: missing value(s)"},
      {{"-3x", "/a"}, "-3x: invalid argument"},
      {{"-99999999999", "/a"}, ": invalid argument stoi argument out of range"},
      {{"-"}, "-: invalid argument"},
      {{"foo"}, "foo: invalid argument"},
      {{""}, ": invalid argument"},
      {{"/x"}, "/x: invalid argument"},
      {{"-XML", "/a"}, "-XML: invalid argument"},
      {{"-nogui", "extra"}, "extra: invalid argument"},
      {{"-privKey", "-generate"}, "-privKey: missing value(s)"},
  };
  for (const ErrorCase& c : cases) {
    ZYLInsMediaChecker checker;
    const ParseResult result = Parse(checker, c.args);
    EXPECT_EQ(result.state, 3) << c.error;
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(OptionParserTest, SettingsFromOptions) {
  ZYLInsMediaChecker checker;
  // Later options overwrite earlier ones: "-1" replaces the path from "-CD1Path", and the second
  // "-xml" replaces the first.
  const ParseResult result =
      Parse(checker, {"-generate", "-noUserInput", "-dup", "-nogui", "-privKey", "/k.pem", "-CD1Path", "/m/a",
                      "-1", "/m/b", "-xml", "/r.xml", "-xml", "/r2.xml", "-relinfo", "/rel.xml", "-refDir", "/ref",
                      "-cds", "2,,4,", "-cds", ",3", "-cds", "3a", "-007", "/m/7", "-0", "/m/0"});
  EXPECT_EQ(result.state, 0);
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(checker.IsGenerateMode());
  EXPECT_TRUE(checker.IsNoUserInput());
  EXPECT_TRUE(checker.IsDuplicate());
  EXPECT_FALSE(checker.IsGUI());
  EXPECT_EQ(checker.GetPrivKeyPath(), "/k.pem");
  EXPECT_EQ(checker.GetCDInfo(1).m_path, "/m/b");
  EXPECT_EQ(checker.GetXMLPath(), "/r2.xml");
  EXPECT_TRUE(checker.IsXMLPathGiven());
  EXPECT_EQ(checker.GetRelInfoPath(), "/rel.xml");
  EXPECT_EQ(checker.GetRefDir(), "/ref");
  // The three "-cds" options add up: "2,,4," gives 2 and 4, ",3" gives 3, and "3a" counts as 3, so
  // 3 appears twice.
  EXPECT_EQ(checker.GetCDsToCheck(), (std::vector<int>{2, 4, 3, 3}));
  EXPECT_EQ(checker.GetCDInfo(7).m_path, "/m/7");
  EXPECT_EQ(checker.GetCDInfo(0).m_path, "/m/0");
  // Volume 1 was named twice but has one record; the other two are 7 and 0.
  EXPECT_EQ(checker.GetCDInfos().size(), 3u);
}

TEST(OptionParserTest, NumbersBeforeABadPieceStay) {
  ZYLInsMediaChecker checker;
  // The list breaks off at "x": 2 is already stored and 5 is not reached.
  EXPECT_EQ(Parse(checker, {"-cds", "2,x,5"}).state, 3);
  EXPECT_EQ(checker.GetCDsToCheck(), std::vector<int>{2});
}

TEST(OptionParserTest, ProgramNameOnlyChangesNothing) {
  ZYLInsMediaChecker checker;
  const ParseResult result = Parse(checker, {});
  EXPECT_EQ(result.state, 0);
  EXPECT_TRUE(checker.GetCDInfos().empty());
  EXPECT_TRUE(checker.IsCheckMode());
}

TEST(OptionParserTest, HelpStopsReading) {
  for (const char* option : {"-h", "/?", "-hh", "/??"}) {
    ZYLInsMediaChecker checker;
    const ParseResult result = Parse(checker, {option, "-quiet", "bad"});
    const bool extended = std::string(option).size() == 3;
    EXPECT_EQ(result.state, 2);
    EXPECT_EQ(result.output, ZYLInsMsg::HelpText(extended) + "\n");
    EXPECT_EQ(result.error, "");
  }
  // Options act as they are read, so "-quiet" silences the help when it stands before it; in the
  // loop above it came too late.
  ZYLInsMediaChecker checker;
  const ParseResult quiet = Parse(checker, {"-quiet", "-h"});
  EXPECT_EQ(quiet.state, 2);
  EXPECT_EQ(quiet.output, "");
}

TEST(OptionParserTest, IsANumber) {
  EXPECT_TRUE(ZYLInsMediaCheckerOptionParser::IsANumber("-0"));
  EXPECT_TRUE(ZYLInsMediaCheckerOptionParser::IsANumber("-12"));
  EXPECT_FALSE(ZYLInsMediaCheckerOptionParser::IsANumber("-"));
  EXPECT_FALSE(ZYLInsMediaCheckerOptionParser::IsANumber("12"));
  EXPECT_FALSE(ZYLInsMediaCheckerOptionParser::IsANumber("-1a"));
  EXPECT_FALSE(ZYLInsMediaCheckerOptionParser::IsANumber("-+1"));
}
