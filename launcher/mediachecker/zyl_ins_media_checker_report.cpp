// The checker's XML report and the console texts that open and close a run.
#include "launcher/foundation/xml_writer.h"
#include "launcher/mediachecker/checker_xml_file.h"
#include "launcher/mediachecker/quoted.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_msg.h"

namespace {

// Becomes the root element's xmlns attribute. The report tests compare whole files, so their
// expected text has to change together with this value.
const char kReportNamespace[] = "http://schemas.quorvane.com/mediachecker/report/1.1";

// Values carry names and paths from the medium: their control characters and
// stray bytes are shown escaped, so the report stays well-formed XML.
XML::ElementPtr ValueElement(const std::string& name, const std::string& value) {
  XML::ElementPtr element = XML::Element::Create(name);
  element->SetAttribute("Value", PrintableText(value, true));
  return element;
}

}  // namespace

// Returns true only when a report was written. Of the three ways to get false, only the failed
// write sets an error message; a missing path and a run with nothing to report are ordinary
// outcomes. Finalize takes false as the signal to remove the default report folder.
bool ZYLInsMediaChecker::MakeFinalReportFile() {
  if (GetXMLPath().empty()) return false;
  // Execution errors come first, then the check's findings. No separator is added, so a line break
  // between them has to come from the texts themselves.
  const std::string problems = GetErrorMessage() + GetCheckErrors();
  // Returning before the write leaves a file already at the default path untouched.
  if (!IsXMLPathGiven() && problems.empty()) return false;

  XML::ElementPtr application = XML::Element::Create("Application");
  application->SetAttribute("name", "MediaChecker");
  application->SetAttribute("xmlns", kReportNamespace);
  XML::ElementPtr step = XML::Element::Create("Step");
  step->SetAttribute("name", IsGenerateMode() ? "Generate" : "Check");
  application->AddChild(step);
  if (!problems.empty()) step->AddChild(ValueElement("VorbError", problems));
  step->AddChild(ValueElement("VorbInfo", "checkerVersion = 1.1"));

  // The release information that generation put into volume 1's manifest.
  if (!m_cdInfos.empty() && GetCDInfo(1).m_generatedMediaContent) {
    for (const XML::ElementPtr& child : GetCDInfo(1).m_generatedMediaContent->GetChildElements()) {
      if (child->GetName() != "RelData") continue;
      // Only the first child of the first RelData is reported. An empty RelData adds nothing, and
      // the break below ends the search either way.
      const std::vector<XML::ElementPtr> relInfo = child->GetChildElements();
      if (!relInfo.empty()) {
        XML::Writer writer;
        const std::string text = writer.ToString(*relInfo.front(), true);
        if (!text.empty()) step->AddChild(ValueElement("VorbInfo", text));
      }
      break;
    }
  }

  bool opened = false;
  if (!WriteXmlFile(GetXMLPath(), *application, opened)) {
    // The message turns the return value into 2 even when the check found nothing. Finalize prints
    // errors after this call, so it still reaches the console.
    SetErrorMessage("{ZYLInsMediaChecker::MakeFinalReportFile}: Cannot write to file " + Quoted(GetXMLPath()));
    return false;
  }
  return true;
}

namespace {

// The lines that both banners share.
void PrintSettingLines(const ZYLInsMediaChecker& checker, bool reportLine) {
  if (!checker.GetRefDir().empty()) ZYLInsMsg::TracePrint("{Reference folder: " + checker.GetRefDir() + "}\n");
  if (!checker.GetRelInfoPath().empty()) {
    ZYLInsMsg::TracePrint("{ReleaseInfo file: " + checker.GetRelInfoPath() + "}\n");
  }
  if (reportLine) ZYLInsMsg::TracePrint("{Custom Xml report file: " + checker.GetXMLPath() + "}\n");
}

}  // namespace

void ZYLInsMediaChecker::PrintInfosCheck() {
  // A run that hands over to a copy prints its banner once, in the copy.
  if (IsPhysicalCD() && !IsDuplicate()) return;
  ZYLInsMsg::TracePrint("{Checker Mode}\n");
  if (IsAssemblyMedia()) ZYLInsMsg::TracePrint("{Assembly media}\n");
  if (GetCDsToCheck().empty()) {
    ZYLInsMsg::TracePrint("{CD to check: all}\n");
  } else {
    std::string list;
    // The comma is added once the list holds something: volumes 1 and 3 give "1,3".
    for (int id : GetCDsToCheck()) list += (list.empty() ? "" : ",") + std::to_string(id);
    ZYLInsMsg::TracePrint("{CD to check: " + list + "}\n");
  }
  // A check names the report path only if it was given explicitly, while generation below names it
  // whenever one is set.
  PrintSettingLines(*this, IsXMLPathGiven());
  ZYLInsMsg::TracePrint("{CD1 path: " + GetCDInfo(1).m_path + "}\n");
}

void ZYLInsMediaChecker::PrintInfosGenerate() {
  if (IsPhysicalCD() && !IsDuplicate()) return;
  ZYLInsMsg::TracePrint("{Generator Mode}\n");
  PrintSettingLines(*this, !GetXMLPath().empty());
  ZYLInsMsg::TracePrint("{CD1 path: " + GetCDInfo(1).m_path + "}\n");
}

void ZYLInsMediaChecker::CheckModeFinalDisplay() {
  ZYLInsMsg::TracePrint("Media check completed.\n\n\n");
  // Findings (1) and execution errors (2) both end as FAILED.
  if (GetReturnVal() == 0) {
    ZYLInsMsg::TracePrint("Status: PASSED.\n\n\n");
  } else {
    ZYLInsMsg::TracePrint("Status: FAILED.\n\n\n");
    ZYLInsMsg::TracePrint("A report file has been written to " + GetXMLPath() + "\n");
  }
}

void ZYLInsMediaChecker::GenerateModeFinalDisplay() {
  // Findings play no part here, in step with GetReturnVal, which gives 0 in generate mode unless
  // an error is set.
  ZYLInsMsg::TracePrint(GetErrorMessage().empty() ? "\nOperation terminated successfully.\n\n"
                                                  : "\nOperation terminated with error(s).\n\n");
}
