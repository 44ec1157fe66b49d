// Check mode: volume 1's manifest must carry a valid signature, every other
// volume's manifest must name volume 1's signature and carry its own, and the
// files of every selected volume are hashed and compared with volume 1's
// lists. Differences are findings; structural failures end the check.
#include <algorithm>

#include "launcher/foundation/xml_element_run.h"
#include "launcher/mediachecker/quoted.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_media_checker_option_verifier.h"
#include "launcher/mediachecker/zyl_ins_msg.h"

namespace {

std::string Finding(const CDInfo& cdInfo, const std::string& path) {
  return "[CD" + std::to_string(cdInfo.m_id) + "] " + Quoted(path);
}

}  // namespace

bool ZYLInsMediaChecker::Check() {
  PrintInfosCheck();
  // A failed check of volume 1's manifest sets the error message before the
  // prompt; when another path then passes, the check goes on as a passed one.
  const std::string messageBefore = GetErrorMessage();
  while (!CheckForCD1MediaContentCorruption()) {
    if (!MediaContentWasCorrupted(1)) return false;
  }
  SetErrorMessage(messageBefore);

  for (std::size_t i = 0; i < m_cdInfos.size(); ++i) {
    if (!m_cdInfos[i].m_checkable) continue;
    const int id = m_cdInfos[i].m_id;
    ZYLInsMsg::TracePrint(VolumeLabel(m_cdInfos[i]));
    if (id != 1) {
      while (!CheckForOtherCDMediaContentCorruption(GetCDInfo(id))) {
        if (!MediaContentWasCorrupted(id)) {
          // A volume whose manifest could not be verified was not checked:
          // that is never a passed check.
          SetErrorMessage("{ZYLInsMediaChecker::Check}: CD" + std::to_string(id) +
                          "'s MediaContent is missing or corrupted, the volume was not checked.");
          return false;
        }
      }
    }
    if (!CheckFilesForCorruption(GetCDInfo(id))) return false;
  }
  ZYLInsMsg::TracePrint("{Finalizing verifications...}\n\n\n\n");
  return true;
}

std::string ZYLInsMediaChecker::VolumeLabel(const CDInfo& cdInfo) const {
  if (IsAssemblyMedia()) {
    return "<AssemblyMedia Volume " + (cdInfo.m_amCdId == 0 ? std::string() : std::to_string(cdInfo.m_amCdId)) +
           " - Media Volume " + std::to_string(cdInfo.m_id) + ">\n";
  }
  return "<Media Volume " + std::to_string(cdInfo.m_id) + ">\n";
}

bool ZYLInsMediaChecker::ManifestSignatureMatches(const XML::ElementPtr& media) {
  const std::string stored = media->GetAttribute("ZYLHachageSomme", "");
  bool matched = false;
  return VerifyHashCheckSum(stored, ComputeDigestText(media), matched) && matched;
}

bool ZYLInsMediaChecker::CheckForCD1MediaContentCorruption() {
  const XML::ElementPtr media = GetCDInfo(1).m_mediaContent;
  if (!media) {
    SetErrorMessage("{ZYLInsMediaChecker::CheckForCD1MediaContentCorruption}: Cannot access CD1's MediaContent");
    return false;
  }
  if (media->GetAttribute("ZYLHachageSomme", "").empty()) {
    SetErrorMessage(
        "{ZYLInsMediaChecker::CheckForCD1MediaContentCorruption}: Error, CD1's MediaContent doesn't have a HashSum "
        "attribute!");
    return false;
  }
  if (ManifestSignatureMatches(media)) return true;
  if (GetErrorMessage().empty()) {
    SetErrorMessage("{ZYLInsMediaChecker::CheckForCD1MediaContentCorruption}: CD1's MediaContent has been corrupted ");
  }
  return false;
}

bool ZYLInsMediaChecker::CheckForOtherCDMediaContentCorruption(const CDInfo& cdInfo) {
  const std::string number = std::to_string(cdInfo.m_id);
  const XML::ElementPtr cd1Media = GetCDInfo(1).m_mediaContent;
  if (!cd1Media) {
    ZYLInsMsg::TracePrint("Could not find CD1's MediaContent.");
    return false;
  }
  const std::string expected = "ZYLHachageSomme=" + cd1Media->GetAttribute("ZYLHachageSomme", "");
  const XML::ElementPtr media = cdInfo.m_mediaContent;
  if (!media) {
    ZYLInsMsg::TracePrint("Could not find CD" + number + "'s MediaContent.");
    return false;
  }
  if (media->GetAttribute("packageHash", "") != expected) {
    ZYLInsMsg::TracePrint("CD1's ZYLHachageSomme and CD" + number + "'s packageHash do not correspond.");
    return false;
  }
  // The verification of another volume sets no error message of the run; a
  // message it leaves is only printed.
  const std::string messageBefore = GetErrorMessage();
  const bool matched = ManifestSignatureMatches(media);
  SetErrorMessage(messageBefore);
  if (!matched) {
    ZYLInsMsg::TracePrint("CD" + number + "'s MediaContent has been corrupted");
    return false;
  }
  return true;
}

bool ZYLInsMediaChecker::MediaContentWasCorrupted(int iCDId) {
  ZYLInsMsg::TracePrint(Quoted(GetCDInfo(iCDId).m_path + "/0data/MediaContent.xml") + " has a corrupted content.\n");
  return ZYLInsMediaCheckerOptionVerifier::AskForNewCDPath(*this, GetCDInfo(iCDId)) != 1;
}

bool ZYLInsMediaChecker::CheckFilesForCorruption(CDInfo& cdInfo) {
  XML::ElementPtr refCd;
  if (!GetCDElementFromMediaContent(refCd, cdInfo.m_id)) return false;
  // The files on disk are kept as records with their hashes, not as File
  // elements: the manifest's tree is the only one a check holds.
  FileRecords disk;
  std::string root;
  int counter = 0;
  if (!CollectFiles(cdInfo, cdInfo.m_path, disk, root) || !HashAndAddFiles(cdInfo, root, disk, nullptr, counter)) {
    return false;
  }
  return CompareCDElements(cdInfo, refCd, disk);
}

bool ZYLInsMediaChecker::GetCDElementFromMediaContent(XML::ElementPtr& out, int iCDId) {
  out = nullptr;
  const XML::ElementPtr cd1Media = GetCDInfo(1).m_mediaContent;
  if (!cd1Media) {
    SetErrorMessage("{ZYLInsMediaChecker::GetCDElementFromMediaContent}: Failed to get CD1's MediaContent.");
    return false;
  }
  std::vector<XML::ElementPtr> cdElements;
  for (const XML::ElementPtr& child : cd1Media->GetChildElements()) {
    if (child->GetName() == "CDs") {
      cdElements = child->GetChildElements();
      break;
    }
  }
  if (iCDId < 1 || static_cast<std::size_t>(iCDId) > cdElements.size()) {
    SetErrorMessage("{ZYLInsMediaChecker::GetCDElementFromMediaContent}: CD1's MediaContent does not contain CD" +
                    std::to_string(iCDId) + "'s \"CD\" element.");
    return false;
  }
  out = cdElements[iCDId - 1];
  return true;
}

bool ZYLInsMediaChecker::CompareCDElements(const CDInfo& cdInfo, const XML::ElementPtr& refCd, FileRecords& disk) {
  if (!refCd || refCd->GetName() != "CD") {
    SetErrorMessage(
        "{ZYLInsMediaChecker::CompareCDElements}: The two given XML elements don't have the same name. They should "
        "both be called \"CD\".\n");
    return false;
  }
  std::vector<ManifestFile> ref;
  if (!CreatePairsOfFiles(refCd, disk, ref)) return false;
  if (ref.empty() && disk.empty()) return GetErrorMessage().empty();
  // Both sides in path order: a path on both sides is a pair.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < ref.size() || j < disk.size()) {
    if (i < ref.size() && j < disk.size() && ref[i].path == disk[j].path) {
      CompareFileElement(cdInfo, ref[i++], disk[j++]);
    } else if (i < ref.size() && (j == disk.size() || ref[i].path < disk[j].path)) {
      AppendCheckError(Finding(cdInfo, std::string(ref[i++].path)) + " File cannot be found on media.");
    } else {
      AppendCheckError(Finding(cdInfo, std::string(disk[j++].path)) + " Unexpected file on this media.");
    }
  }
  return true;
}

const std::string& ZYLInsMediaChecker::PathOf(const XML::Element& file) {
  static const std::string kNoPath;
  const std::string* path = file.FindAttribute("path");
  return path != nullptr ? *path : kNoPath;
}

bool ZYLInsMediaChecker::CreatePairsOfFiles(const XML::ElementPtr& refCd, FileRecords& disk,
                                            std::vector<ManifestFile>& ref) {
  ref.clear();
  ref.reserve(refCd->ChildElementCount());
  // A File element without its two attributes is named after the paths
  // listed twice, as the pairing is checked first.
  bool incomplete = false;
  for (const XML::NodePtr& child : refCd->GetChildrenView()) {
    if (child->GetType() == XML::NodeType::Element) {
      const auto& file = static_cast<const XML::Element&>(*child);
      const std::string* hash = file.FindAttribute("hash");
      ref.push_back({PathOf(file), hash != nullptr ? std::string_view(*hash) : std::string_view()});
      incomplete = incomplete || file.AttributeCount() < 2;
    } else if (child->GetType() == XML::NodeType::ElementRun) {
      const auto& run = static_cast<const XML::ElementRun&>(*child);
      const std::size_t pathAt = run.AttributeIndex("path");
      const std::size_t hashAt = run.AttributeIndex("hash");
      for (std::size_t e = 0; e < run.Size(); ++e) {
        ref.push_back({pathAt == std::string_view::npos ? std::string_view() : run.Value(e, pathAt),
                       hashAt == std::string_view::npos ? std::string_view() : run.Value(e, hashAt)});
      }
      incomplete = incomplete || (run.Size() > 0 && run.AttributeNames().size() < 2);
    }
  }
  std::sort(ref.begin(), ref.end(), [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
  std::sort(disk.begin(), disk.end(), [](const FileToHash& a, const FileToHash& b) { return a.path < b.path; });
  // Pairing looks at neighbours only: a path listed twice would pair with
  // itself and pass for a file found on disk, even when the file is gone. A
  // manifest that lists a path more than once describes no medium. The
  // first such path in path order is named.
  const std::string_view* refTwice = nullptr;
  for (std::size_t k = 0; k + 1 < ref.size() && refTwice == nullptr; ++k) {
    if (ref[k].path == ref[k + 1].path) refTwice = &ref[k].path;
  }
  const std::string_view* diskTwice = nullptr;
  for (std::size_t k = 0; k + 1 < disk.size() && diskTwice == nullptr; ++k) {
    if (disk[k].path == disk[k + 1].path) diskTwice = &disk[k].path;
  }
  if (refTwice != nullptr || diskTwice != nullptr) {
    const bool fromRef = refTwice != nullptr && (diskTwice == nullptr || *refTwice <= *diskTwice);
    SetErrorMessage("{ZYLInsMediaChecker::CreatePairsOfFiles}: " +
                    std::string(fromRef ? "CD1's MediaContent lists" : "The medium holds") + " the path " +
                    Quoted(std::string(fromRef ? *refTwice : *diskTwice)) + " more than once.");
    return false;
  }
  // A file on disk has its hash and its path.
  if (incomplete) {
    SetErrorMessage("{ZYLInsMediaChecker::CreatePairsOfFiles}: File element doesn't have at least 2 attributes.");
    return false;
  }
  return true;
}

void ZYLInsMediaChecker::CompareFileElement(const CDInfo& cdInfo, const ManifestFile& refFile,
                                            const FileToHash& diskFile) {
  const std::string diskHash = ZYLInsSha256::HexText(diskFile.digest);
  if (refFile.hash != diskHash) {
    AppendCheckError(Finding(cdInfo, std::string(diskFile.path)) + " File's content corrupted " + diskHash +
                     " retrieved " + std::string(refFile.hash) + " expected.\n");
  }
}
