/*
 * Walks the argument list from left to right and writes each recognised option into the checker,
 * stopping at the first error or help request. `StartParser` runs `ReadOptions`, which hands an
 * element together with its successor to `IdentifyAndSetOption`; the code that comes back tells
 * the loop whether to step over that successor. Problems end up as text in the checker and as a
 * state in `m_state`. Settings made before an error stay in the checker.
 */
#include "launcher/mediachecker/zyl_ins_media_checker_option_parser.h"

#include "launcher/mediachecker/decimal_text.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_msg.h"

namespace {

constexpr int kTaken = 0;
constexpr int kTakenWithValue = 1;
constexpr int kHelp = 2;
constexpr int kError = 3;

}  // namespace

void ZYLInsMediaCheckerOptionParser::StartParser(const std::vector<std::string>& arguments) {
  ReadOptions(arguments);
  // A list that ends in an option with a value, such as "-xml /r.xml", leaves 1 here; callers are
  // promised 0, 2 or 3, so it becomes 0.
  if (m_state == kTakenWithValue) m_state = kTaken;
}

void ZYLInsMediaCheckerOptionParser::ReadOptions(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& element = arguments[i];
    if (element.empty() || (element[0] != '-' && element[0] != '/')) {
      m_checker.SetErrorMessage(element + ": invalid argument");
      m_state = kError;
      return;
    }
    // After the last element the value is empty, which `HasValue` refuses: a final "-xml" fails
    // instead of reading past the end of the list.
    const std::string value = i + 1 < arguments.size() ? arguments[i + 1] : std::string();
    m_state = IdentifyAndSetOption(element, value);
    if (m_state == kHelp || m_state == kError) return;
    if (m_state == kTakenWithValue) ++i;
  }
}

bool ZYLInsMediaCheckerOptionParser::IsANumber(const std::string& iStr) {
  if (iStr.size() < 2 || iStr[0] != '-') return false;
  for (std::size_t i = 1; i < iStr.size(); ++i) {
    if (iStr[i] < '0' || iStr[i] > '9') return false;
  }
  return true;
}

// No value can begin with "-": such an element is the next option.
bool ZYLInsMediaCheckerOptionParser::HasValue(const std::string& option, const std::string& value) {
  if (!value.empty() && value[0] != '-') return true;
  m_checker.SetErrorMessage(option + ": missing value(s)");
  return false;
}

// Splits at commas and skips empty pieces: "2,,4," gives "2", "", "4" and "", so 2 and 4 are
// added. Numbers added before a bad piece stay in the checker, and repeated numbers are kept.
int ZYLInsMediaCheckerOptionParser::AddVolumesToCheck(const std::string& value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    const std::string piece = value.substr(start, end - start);
    // Moving on must come before the `continue`, or an empty piece would loop forever. For the
    // last piece this makes `start` size + 1, which ends the loop.
    start = end + 1;
    if (piece.empty()) continue;
    int number = 0;
    std::string error;
    if (!DecimalTextToInt(piece, number, error)) {
      m_checker.SetErrorMessage(": invalid argument " + error);
      return kError;
    }
    m_checker.AddCDToCheck(number);
  }
  return kTakenWithValue;
}

int ZYLInsMediaCheckerOptionParser::IdentifyAndSetOption(const std::string& option, const std::string& value) {
  if (option == "-h" || option == "/?") {
    ZYLInsMsg::PrintHelp(false);
    return kHelp;
  }
  if (option == "-hh" || option == "/??") {
    ZYLInsMsg::PrintHelp(true);
    return kHelp;
  }
  if (option == "-noUserInput") {
    m_checker.SetNoUserInput(true);
    return kTaken;
  }
  if (option == "-dup") {
    m_checker.SetDuplicate(true);
    return kTaken;
  }
  if (option == "-nogui") {
    m_checker.SetGUI(false);
    return kTaken;
  }
  if (option == "-quiet") {
    ZYLInsMsg::SetQuiet(true);
    return kTaken;
  }
  if (option == "-generate") {
    m_checker.SetGenerateMode(true);
    return kTaken;
  }
  if (option == "-privKey" || option == "-CD1Path" || option == "-xml" || option == "-relinfo" ||
      option == "-refDir" || option == "-cds") {
    if (!HasValue(option, value)) return kError;
    if (option == "-privKey") {
      m_checker.SetPrivKeyPath(value);
    } else if (option == "-CD1Path") {
      // The option "-1" writes the same record, so whichever of the two comes last wins.
      m_checker.GetCDInfo(1).m_path = value;
    } else if (option == "-xml") {
      m_checker.SetXMLPath(value);
      m_checker.SetXMLPathGiven(true);
    } else if (option == "-relinfo") {
      m_checker.SetRelInfoPath(value);
    } else if (option == "-refDir") {
      m_checker.SetRefDir(value);
    } else {
      return AddVolumesToCheck(value);
    }
    return kTakenWithValue;
  }
  // Only digits follow the dash here, so the conversion can fail only on a number too large for
  // int. Leading zeros do not matter: "-007" sets the path of volume 7.
  if (IsANumber(option)) {
    if (!HasValue(option, value)) return kError;
    int number = 0;
    std::string error;
    if (!DecimalTextToInt(option.substr(1), number, error)) {
      m_checker.SetErrorMessage(": invalid argument " + error);
      return kError;
    }
    m_checker.GetCDInfo(number).m_path = value;
    return kTakenWithValue;
  }
  m_checker.SetErrorMessage(option + ": invalid argument");
  return kError;
}
