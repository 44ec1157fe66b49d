// The console prompt for a volume whose manifest is missing or corrupted: the
// user cancels, or types the folder of the volume.
#include <iostream>
#include <limits>

#include "launcher/foundation/zyl_ins_path.h"
#include "launcher/mediachecker/decimal_text.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_media_checker_option_verifier.h"
#include "launcher/mediachecker/zyl_ins_msg.h"

namespace {

constexpr int kCancel = 1;
constexpr int kCustomPath = 2;
constexpr int kNoAnswer = -1;

// Reads one answer line. At the end of standard input there will never be an
// answer, so the prompt cancels instead of asking again forever.
bool ReadAnswer(std::string& line, int& result) {
  if (std::getline(std::cin, line)) return true;
  const bool ended = std::cin.eof();
  std::cin.clear();
  if (!ended) std::cin.ignore(256, '\n');
  result = ended ? kCancel : kNoAnswer;
  return false;
}

}  // namespace

int ZYLInsMediaCheckerOptionVerifier::AskForNewCDPath(ZYLInsMediaChecker& checker, CDInfo& cdInfo) {
  const std::string number = std::to_string(cdInfo.m_id);
  if (checker.IsNoUserInput()) {
    ZYLInsMsg::TracePrint("CD" + number + " was not found next to the CD1.\n\n\n");
    return kCancel;
  }
  ZYLInsMsg::TracePrint("CD" + number + " was not found next to the CD1. Please specify it's custom path\n\n\n");
  ZYLInsMsg::TracePrint("[1]Cancel\n[2]Custom Path\n");
  std::string line;
  int result = kNoAnswer;
  if (!ReadAnswer(line, result)) return result;
  int answer = 0;
  std::string error;
  if (!DecimalTextToInt(line, answer, error)) {
    ZYLInsMsg::TracePrint("Error\nUnknown response value : [" + line + "] (valid value: 1,2)\n" + " " + error);
    std::cin.clear();
    return kNoAnswer;
  }
  if (answer != kCustomPath) return answer;
  ZYLInsMsg::TracePrint("Please specify the Path of CD" + number + " folder :\n");
  if (!ReadAnswer(line, result)) return result;
  cdInfo.m_path = line;
  ZYLInsMediaCheckerOptionVerifier verifier(checker);
  cdInfo.m_mediaContent = verifier.ExtractMediaContent((ZYLInsPath(line) / "0data" / "MediaContent.xml").text);
  return cdInfo.m_mediaContent ? kCustomPath : kNoAnswer;
}
