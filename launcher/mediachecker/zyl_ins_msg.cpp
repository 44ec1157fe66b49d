/*
 * Builds the checker's help texts and writes its console output, which one process-wide atomic
 * switch can silence. The rows that both help forms use are built once, during static
 * initialisation, and the extended form's own rows at each call. PrintHelp hands the finished text
 * to TracePrint, so help obeys the switch like other output. HelpText reads the stored rows, so it
 * must not be called while another file's static objects are being initialised, which may happen
 * first.
 */
#include "launcher/mediachecker/zyl_ins_msg.h"

#include <atomic>
#include <initializer_list>
#include <iostream>

#include "launcher/mediachecker/quoted.h"

namespace {

// Runs on several threads may read the switch while one run sets it.
std::atomic<bool> g_quiet{false};

// The longest option here, "-refDir REFERENCE_PATH", has 22 characters, which leaves two spaces
// before its description. Another width also changes the texts the tests expect.
constexpr std::size_t kOptionColumn = 24;

// One option row: the option and its value name padded to the description
// column, then the description's lines, each further line indented to it.
std::string Row(const std::string& option, std::initializer_list<const char*> lines) {
  std::string row = option;
  // The sizes are unsigned, so the test keeps the subtraction from wrapping to a huge count.
  // "-quiet" has 6 characters and gets 18 spaces; an option of 24 or more gets none, and its
  // description follows directly.
  row.append(row.size() < kOptionColumn ? kOptionColumn - row.size() : 0, ' ');
  bool first = true;
  for (const char* line : lines) {
    if (!first) row.append(kOptionColumn, ' ');
    row += line;
    row += '\n';
    first = false;
  }
  return row;
}

const std::string kXmlRow = Row("-xml XML_OUTPUT_PATH",
                                {"Generate an XML log file in XML_OUTPUT_PATH",
                                 "Otherwise the XML log is only created in check mode",
                                 "If there are errors, under the OS temporary folder"});
const std::string kQuietRow = Row("-quiet", {"To deactivate console logging"});
const std::string kCd1PathRow =
    Row("-CD1Path VOLUME1_PATH",
        {"VOLUME1_PATH is where meta.TOCxml file and 0data folder are present",
         "If not specified, the process will try to guess the parameter using the Executable full path"});
const std::string kCdsRow = Row("-cds [I,J]", {"A list of ','-separated volume numbers to check",
                                               "By default, all volumes of the media are checked"});
const std::string kVolumeRow =
    Row("-[N] VOLUME_PATH", {"N is a volume number greater than 1", "VOLUME_PATH is the path for volume N"});
const std::string kHelpRow = Row("-h", {"Print this help"});

const char kHeader[] =
    "Quorvane Media Checker\n"
    "This tool checks a media to ensure that it is not corrupted\n"
    "\n"
    "Example:\n";

// Both forms append these lines unchanged; the four-space indent sets them under the extended
// form's "Check mode" bullet.
const char kCheckReturnCodes[] =
    "    0: media check successful\n"
    "    1: media check reported some errors\n"
    "    2: invalid argument(s) or execution error\n";

}  // namespace

std::string ZYLInsMsg::HelpText(bool extended) {
  std::string text = kHeader;
  if (!extended) {
    text += "  * Check (to ensure that no data corruption has occured):\n";
    text += "    ZYLInsMediaCheck -CD1Path <VOLUME1_PATH> -cds 2,4 -xml <XML_OUTPUT_PATH> -quiet\n";
    text += "\n";
    text += "Optional:\n";
    // Each row already ends in a line end, so the rows are joined without separators.
    text += kXmlRow + kQuietRow + kCd1PathRow + kCdsRow + kVolumeRow + kHelpRow;
    text += "\n";
    text += "Return codes:\n";
    text += kCheckReturnCodes;
    return text;
  }
  text += "  * Generate (to make a media 'checkable'):\n";
  text += "    ZYLInsMediaCheck -generate -relinfo <RELINFO_FILE> -CD1Path <VOLUME1_PATH> -refDir <REFERENCE_PATH>\n";
  // The 21 spaces line this continuation up with the first argument above: 4 of indent, 16 for the
  // program name and 1 space.
  text += std::string(21, ' ') + "-xml <XML_OUTPUT_PATH> -quiet -privKey <PEM_FILE>\n";
  text += "  * Check (to ensure that no data corruption has occured):\n";
  text += "    ZYLInsMediaCheck -CD1Path <VOLUME1_PATH> -refDir <REFERENCE_PATH> -cds 2,4 -xml <XML_OUTPUT_PATH> -quiet\n";
  text += "\n";
  text += "Mandatory for Generate:\n";
  text += Row("-generate",
              {"Activate the generate mode",
               "Instead of trying to check, it will scan the media filetree to create a MediaContent file into "
               "0data folder",
               "This mode requires a media in filetree form"});
  text += Row("-privKey PEM_FILE", {"PEM_FILE contains a 3072 bit private RSA key",
                                    "Will create an error if used in check mode",
                                    "For additional usage informations, please contact the installation team"});
  text += "\n";
  text += "Optional:\n";
  text += Row("-relinfo RELINFO_FILE",
              {"A path to RELINFO_FILE. Adds infomation into the generated MediaContent.xml file",
               "Only for generate mode"});
  text += Row("-noUserInput", {"If used, the program will no longer ask the user for input",
                               "If user input is needed, an error will be thrown"});
  // The shared rows are appended in two groups so that -refDir stands between -CD1Path and -cds.
  text += kXmlRow + kQuietRow + kCd1PathRow;
  text += Row("-refDir REFERENCE_PATH", {"REFERENCE_PATH is used for specific output/input",
                                         "In checker mode, the folder must contain the whole filetree",
                                         "i.e. 1/0data/MediaContent.xml 2/0data/MediaContent.xml [...]"});
  text += kCdsRow + kVolumeRow + kHelpRow;
  text += Row("-hh", {"Print this help in extended format"});
  text += "\n";
  text += "Return codes:\n";
  text += "  * Generate mode:\n";
  text += "    0: XML reference file successfully generated\n";
  text += "    2: invalid argument(s) or execution error\n";
  text += "  * Check mode:\n";
  text += kCheckReturnCodes;
  return text;
}

// The help text ends in a line end and TracePrint adds another, so the output closes with a blank
// line.
void ZYLInsMsg::PrintHelp(bool extended) { TracePrint(HelpText(extended)); }

// Affects the TracePrint calls that read the switch afterwards; a call already past its check
// still prints.
void ZYLInsMsg::SetQuiet(bool quiet) { g_quiet.store(quiet); }

bool ZYLInsMsg::IsQuiet() { return g_quiet.load(); }

void ZYLInsMsg::TracePrint(const std::string& text) {
  // An empty text is dropped before the line end is added, so it does not print a blank line.
  if (text.empty() || g_quiet.load()) return;
  // Texts carry names and paths from the medium: no control character of
  // theirs reaches the terminal raw.
  std::cout << PrintableText(text, true) << std::endl;
}
