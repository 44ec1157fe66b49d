// One run of the checker, from its argument list to its return value.
#include <iostream>
#include <limits>

#include "launcher/foundation/zyl_ins_file.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_media_checker_option_parser.h"
#include "launcher/mediachecker/zyl_ins_media_checker_option_verifier.h"
#include "launcher/mediachecker/zyl_ins_msg.h"
#include "platform/process.h"

bool ZYLInsMediaChecker::Execute(const std::vector<std::string>& arguments) {
  // The daemon runs the checker on its own thread: nothing raised by a step
  // may escape, it becomes the run's error instead.
  try {
    ZYLInsMediaCheckerOptionParser parser(*this);
    parser.StartParser(arguments);
    const int parsed = parser.GetOptionReturnVal();
    if (parsed == 2) return false;
    if (parsed != 0) {
      Finalize();
      return false;
    }
    ZYLInsMediaCheckerOptionVerifier verifier(*this);
    verifier.StartVerification(arguments);
    if (!GetErrorMessage().empty()) {
      Finalize();
      return false;
    }
    if (IsStopRequested()) {
      RemoveDefaultReportFolder();  // the copy reports on its own
      return m_handOverReturnVal == 0;
    }
    if (!DoTheWork()) return false;
    Finalize();
    return true;
  } catch (const std::exception& e) {
    SetErrorMessage(std::string("{ZYLInsMediaChecker::Execute}: ") + e.what());
    Finalize();
  }
  return false;
}

bool ZYLInsMediaChecker::DoTheWork() {
  bool succeeded = false;
  if (IsGenerateMode()) {
    PrintInfosGenerate();
    succeeded = CreateCD1MediaContentXML() && CreateOtherCDsMediaContent() && OutputXMLToFiles();
  } else {
    succeeded = Check();
  }
  if (!succeeded) Finalize();
  return succeeded;
}

void ZYLInsMediaChecker::Finalize() {
  const bool reportWritten = MakeFinalReportFile();
  // Nothing reported into the private folder made for the default report:
  // it goes, so passing runs leave nothing behind.
  if (!reportWritten) RemoveDefaultReportFolder();
  if (!GetErrorMessage().empty()) {
    ZYLInsMsg::TracePrint("\n");
    ZYLInsMsg::TracePrint("Error\n" + GetErrorMessage());
  }
  if (IsGenerateMode()) {
    GenerateModeFinalDisplay();
  } else {
    CheckModeFinalDisplay();
  }
  if (!IsCheckMode() || !IsGUI() || !ZYLInsFile::GetEnv("QMB_TVX_TMP").empty()) return;
  ZYLInsMsg::TracePrint("Press Enter to finish.\n");
  // Waits for a line feed, or for the end of standard input.
  std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  std::cin.clear();
  if (reportWritten && (!GetErrorMessage().empty() || !GetCheckErrors().empty() || IsXMLPathGiven())) {
    platform::StartRequest request;
    request.argv = {"xdg-open", GetXMLPath()};
    platform::StartedProcess started;
    platform::StartProcess(request, started);  // the viewer's outcome does not change the run
  }
}

void ZYLInsMediaChecker::RemoveDefaultReportFolder() {
  if (m_defaultReportFolder.empty()) return;
  try {
    ZYLInsFile::Delete(m_defaultReportFolder);
  } catch (const std::exception&) {
    // An empty folder left in the temporary folder harms nothing.
  }
  m_defaultReportFolder.clear();
}

int ZYLInsMediaChecker::GetReturnVal() const {
  if (!m_errorMessage.empty()) return 2;
  // A run handed over to a copy has the copy's outcome; a copy that did not
  // end normally is an execution error, never a passed check.
  if (m_stopRequested) return m_handOverReturnVal < 0 ? 2 : m_handOverReturnVal;
  if (m_generateMode) return 0;
  return m_checkErrors.empty() ? 0 : 1;
}
