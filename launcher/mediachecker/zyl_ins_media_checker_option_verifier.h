// Checks that the parsed options of a checker run go together and that the
// paths they name are usable, completes the settings that follow from them
// (default report and key files, loaded keys), then finds the medium on disk:
// its volumes, their manifests and file counts, its layout, and whether the
// run must hand over to a copy of the checker outside the medium.
#pragma once

#include <string>
#include <vector>

#include "launcher/foundation/xml_element.h"
#include "launcher/mediachecker/cd_info.h"

class ZYLInsMediaChecker;

class ZYLInsMediaCheckerOptionVerifier {
 public:
  explicit ZYLInsMediaCheckerOptionVerifier(ZYLInsMediaChecker& checker) : m_checker(checker) {}

  // Runs every option check, then the volume discovery; false at the first
  // step that fails (the checker's error message says why).
  bool StartVerification(const std::vector<std::string>& arguments);

  // --- Option checks --------------------------------------------------------
  bool CheckXMLOption();
  bool CheckPrivKey();
  bool CheckPubKey();
  bool CheckForOptionN();
  bool CheckRelInfoOption();
  bool CheckCDsOption();
  bool CheckRefDirOptionGenerate();
  bool CheckRefDirOptionCheck();

  // --- Volume discovery -----------------------------------------------------
  bool FindCDInfos(const std::vector<std::string>& arguments);
  bool FindAndValidateCD1Infos();
  bool FindAndValidateOtherCDsInfos();
  bool FindCD1Path();
  bool CheckIfMediaInAM();
  bool FindAMCdCount();
  bool CheckPhysicalCD(const std::vector<std::string>& arguments);
  bool FindAndValidateOtherCDsInfosGenerateMode();
  bool FindOtherCDsInfosGenerateMode();
  bool FindAndValidateOtherCDsInfosCheckMode();
  void FindOtherCDsInfosCheckMode(CDInfo& cdInfo);
  bool IsCDCheckable(CDInfo& cdInfo);
  bool FindMediaContent(CDInfo& cdInfo);
  bool FindNumberOfFiles(CDInfo& cdInfo);
  bool VerifyCDInfo(const CDInfo& cdInfo);
  bool CheckPathNameAndTxtFile(const CDInfo& cdInfo);
  XML::ElementPtr ExtractMediaContent(const std::string& path);
  bool ValidateIndexDotTxt(const std::string& folder, int number, bool report);

  // --- Missing-volume prompt ------------------------------------------------
  // 1: cancel (also without user input, and once standard input has ended);
  // 2: the record now has the typed folder and its manifest; -1: no usable
  // answer; any other number as typed.
  static int AskForNewCDPath(ZYLInsMediaChecker& checker, CDInfo& cdInfo);

 private:
  bool Fail(const std::string& message);

  ZYLInsMediaChecker& m_checker;
};
