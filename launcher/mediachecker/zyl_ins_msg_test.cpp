/*
 * Compares the console output byte by byte, by capturing standard output around each call. The two
 * help tests hold the complete expected texts as literals instead of building them with the code's
 * own helpers, so a change of wording, padding or row order has to be repeated here. The last test
 * turns the process-wide quiet switch on and off again; the help tests rely on finding it off,
 * since a quiet run would capture nothing.
 */
#include "launcher/mediachecker/zyl_ins_msg.h"

#include <gtest/gtest.h>

namespace {

// Google Test allows one capture of standard output at a time, and GetCapturedStdout ends it, so
// calls must not be nested. The parameter is a plain function pointer, which accepts a lambda only
// when it captures nothing.
std::string Captured(void (*print)()) {
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(ZYLInsMsgTest, ShortHelp) {
  // Adjacent literals join into one string, so a row split over two source lines, such as the last
  // one of -CD1Path, is still one output line. Descriptions start after 24 characters: "-h" is
  // followed by 22 spaces.
  const std::string expected =
      "Quorvane Media Checker\n"
      "This tool checks a media to ensure that it is not corrupted\n"
      "\n"
      "Example:\n"
      "  * Check (to ensure that no data corruption has occured):\n"
      "    ZYLInsMediaCheck -CD1Path <VOLUME1_PATH> -cds 2,4 -xml <XML_OUTPUT_PATH> -quiet\n"
      "\n"
      "Optional:\n"
      "-xml XML_OUTPUT_PATH    Generate an XML log file in XML_OUTPUT_PATH\n"
      "                        Otherwise the XML log is only created in check mode\n"
      "                        If there are errors, under the OS temporary folder\n"
      "-quiet                  To deactivate console logging\n"
      "-CD1Path VOLUME1_PATH   VOLUME1_PATH is where meta.TOCxml file and 0data folder are present\n"
      "                        If not specified, the process will try to guess the parameter using the "
      "Executable full path\n"
      "-cds [I,J]              A list of ','-separated volume numbers to check\n"
      "                        By default, all volumes of the media are checked\n"
      "-[N] VOLUME_PATH        N is a volume number greater than 1\n"
      "                        VOLUME_PATH is the path for volume N\n"
      "-h                      Print this help\n"
      "\n"
      "Return codes:\n"
      "    0: media check successful\n"
      "    1: media check reported some errors\n"
      "    2: invalid argument(s) or execution error\n"
      "\n";
  // The expected text ends in two line ends: that of the last return code and the one TracePrint
  // adds. The match also shows that PrintableText, as TracePrint calls it, leaves line ends inside
  // a text in place.
  EXPECT_EQ(Captured([] { ZYLInsMsg::PrintHelp(false); }), expected);
}

TEST(ZYLInsMsgTest, ExtendedHelp) {
  // The rows shared with the short help are spelled out again, so a changed shared row fails both
  // tests. Here -refDir comes between -CD1Path and -cds, and -hh follows -h.
  const std::string expected =
      "Quorvane Media Checker\n"
      "This tool checks a media to ensure that it is not corrupted\n"
      "\n"
      "Example:\n"
      "  * Generate (to make a media 'checkable'):\n"
      "    ZYLInsMediaCheck -generate -relinfo <RELINFO_FILE> -CD1Path <VOLUME1_PATH> -refDir <REFERENCE_PATH>\n"
      "                     -xml <XML_OUTPUT_PATH> -quiet -privKey <PEM_FILE>\n"
      "  * Check (to ensure that no data corruption has occured):\n"
      "    ZYLInsMediaCheck -CD1Path <VOLUME1_PATH> -refDir <REFERENCE_PATH> -cds 2,4 -xml <XML_OUTPUT_PATH> "
      "-quiet\n"
      "\n"
      "Mandatory for Generate:\n"
      "-generate               Activate the generate mode\n"
      "                        Instead of trying to check, it will scan the media filetree to create a "
      "MediaContent file into 0data folder\n"
      "                        This mode requires a media in filetree form\n"
      "-privKey PEM_FILE       PEM_FILE contains a 3072 bit private RSA key\n"
      "                        Will create an error if used in check mode\n"
      "                        For additional usage informations, please contact the installation team\n"
      "\n"
      "Optional:\n"
      "-relinfo RELINFO_FILE   A path to RELINFO_FILE. Adds infomation into the generated MediaContent.xml file\n"
      "                        Only for generate mode\n"
      "-noUserInput            If used, the program will no longer ask the user for input\n"
      "                        If user input is needed, an error will be thrown\n"
      "-xml XML_OUTPUT_PATH    Generate an XML log file in XML_OUTPUT_PATH\n"
      "                        Otherwise the XML log is only created in check mode\n"
      "                        If there are errors, under the OS temporary folder\n"
      "-quiet                  To deactivate console logging\n"
      "-CD1Path VOLUME1_PATH   VOLUME1_PATH is where meta.TOCxml file and 0data folder are present\n"
      "                        If not specified, the process will try to guess the parameter using the "
      "Executable full path\n"
      "-refDir REFERENCE_PATH  REFERENCE_PATH is used for specific output/input\n"
      "                        In checker mode, the folder must contain the whole filetree\n"
      "                        i.e. 1/0data/MediaContent.xml 2/0data/MediaContent.xml [...]\n"
      "-cds [I,J]              A list of ','-separated volume numbers to check\n"
      "                        By default, all volumes of the media are checked\n"
      "-[N] VOLUME_PATH        N is a volume number greater than 1\n"
      "                        VOLUME_PATH is the path for volume N\n"
      "-h                      Print this help\n"
      "-hh                     Print this help in extended format\n"
      "\n"
      "Return codes:\n"
      "  * Generate mode:\n"
      "    0: XML reference file successfully generated\n"
      "    2: invalid argument(s) or execution error\n"
      "  * Check mode:\n"
      "    0: media check successful\n"
      "    1: media check reported some errors\n"
      "    2: invalid argument(s) or execution error\n"
      "\n";
  EXPECT_EQ(Captured([] { ZYLInsMsg::PrintHelp(true); }), expected);
}

TEST(ZYLInsMsgTest, TracePrintAddsALineEndAndHonoursQuiet) {
  // The line end is added even when the text already has one, so two come out.
  EXPECT_EQ(Captured([] { ZYLInsMsg::TracePrint("a\n"); }), "a\n\n");
  // Empty text gives no output at all, not a lone line end.
  EXPECT_EQ(Captured([] { ZYLInsMsg::TracePrint(""); }), "");
  ZYLInsMsg::SetQuiet(true);
  EXPECT_EQ(Captured([] { ZYLInsMsg::TracePrint("a"); }), "");
  // Resetting matters beyond this test: later tests in the same process would otherwise find the
  // console silent. The check that follows shows that output comes back.
  ZYLInsMsg::SetQuiet(false);
  EXPECT_EQ(Captured([] { ZYLInsMsg::TracePrint("a"); }), "a\n");
}
