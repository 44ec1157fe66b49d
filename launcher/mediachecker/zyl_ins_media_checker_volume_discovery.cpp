// The volume discovery: finds volume 1, the layout of the medium (file tree
// or assembly medium), the other volumes, their manifests and file counts.
//
// The searches for a manifest and for an assembly layout stay inside the
// medium: a manifest is looked for in the volume's folder and in the folder
// that holds it, and an assembly volume is recognised only in the folder that
// holds volume 1. Folders above the medium (a shared temporary folder, the
// daemon's extraction area) are never consulted, so nothing placed there can
// change what the check reads or how it runs.
#include <algorithm>
#include <set>

#include "launcher/foundation/zyl_ins_file.h"
#include "launcher/foundation/zyl_ins_path.h"
#include "launcher/mediachecker/checker_xml_file.h"
#include "launcher/mediachecker/decimal_text.h"
#include "launcher/mediachecker/quoted.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_media_checker_option_verifier.h"
#include "launcher/mediachecker/zyl_ins_msg.h"

namespace {

std::string ParentOf(const std::string& path) { return ZYLInsPath(path).GetParent().text; }

std::string ManifestIn(const std::string& folder) {
  return (ZYLInsPath(folder) / "0data" / "MediaContent.xml").text;
}

// Looks at direct children and returns the first match. A null element gives null, so a missing
// parent and a missing child look the same to the caller.
XML::ElementPtr FirstChildNamed(const XML::ElementPtr& element, const std::string& name) {
  if (!element) return nullptr;
  for (const XML::ElementPtr& child : element->GetChildElements()) {
    if (child->GetName() == name) return child;
  }
  return nullptr;
}

// A volume folder's name: decimal digits only.
bool IsVolumeFolderName(const std::string& name) {
  // The test for an empty name is needed: find_first_not_of returns npos for an empty string too,
  // which would count as digits only.
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Records are appended in the order they are first asked for, so ids can be out of order until
// this runs. Sorting moves the records: a reference taken earlier from GetCDInfo may afterwards
// show another volume.
void SortById(std::vector<CDInfo>& records) { std::stable_sort(records.begin(), records.end(), CDInfo::IdLess); }

}  // namespace

// Volume 1 is settled first, because the later steps derive the layout from its path and, in check
// mode, the list of volumes from its manifest. Its VerifyCDInfo call comes before CheckPhysicalCD
// has decided the physical flag. With the flag at its default of true the folder name is not
// compared yet, so a wrongly named volume 1 is left for CheckPhysicalCD to judge.
bool ZYLInsMediaCheckerOptionVerifier::FindCDInfos(const std::vector<std::string>& arguments) {
  if (!FindCD1Path()) return false;
  if (m_checker.IsCheckMode() && !FindAndValidateCD1Infos()) return false;
  if (!VerifyCDInfo(m_checker.GetCDInfo(1)) || !CheckIfMediaInAM() || !CheckPhysicalCD(arguments)) return false;
  // A copy of the program has been started and carries on with the check, so this run ends as a
  // success without looking for the other volumes.
  if (m_checker.IsStopRequested()) return true;
  return FindAndValidateOtherCDsInfos();
}

bool ZYLInsMediaCheckerOptionVerifier::FindAndValidateCD1Infos() {
  CDInfo& cd1 = m_checker.GetCDInfo(1);
  // The result is ignored on purpose: the manifest of volume 1 is needed even when volume 1 is not
  // selected, as it describes the other volumes. The call just sets the checkable flag.
  IsCDCheckable(cd1);
  return FindMediaContent(cd1) && FindNumberOfFiles(cd1);
}

bool ZYLInsMediaCheckerOptionVerifier::FindAndValidateOtherCDsInfos() {
  return m_checker.IsGenerateMode() ? FindAndValidateOtherCDsInfosGenerateMode()
                                    : FindAndValidateOtherCDsInfosCheckMode();
}

// A path already given is kept. Otherwise the module folder is climbed twice: /m/1/a/b gives /m/1.
bool ZYLInsMediaCheckerOptionVerifier::FindCD1Path() {
  CDInfo& cd1 = m_checker.GetCDInfo(1);
  // A checker whose program lies two folders below volume 1 finds its medium.
  if (cd1.m_path.empty()) cd1.m_path = ZYLInsPath(ZYLInsFile::GetModuleDir()).GetParent().GetParent().text;
  return true;
}

// Decides between file tree and assembly medium and sets the paths that the search for other
// volumes starts from. For a file tree in check mode the root is the folder that holds volume 1,
// and the assembly id and count keep their defaults, which FindOtherCDsInfosCheckMode relies on.
// Generate mode does not look for an assembly layout and records the parent folder as the sub
// path.
bool ZYLInsMediaCheckerOptionVerifier::CheckIfMediaInAM() {
  const std::string cd1Parent = ParentOf(m_checker.GetCDInfo(1).m_path);
  if (m_checker.IsGenerateMode()) {
    m_checker.SetAssemblyMedia(false);
    m_checker.SetMediaSubPath(cd1Parent);
    return true;
  }
  // An assembly volume declares itself with an entry "0data" in the folder
  // that holds volume 1, and is named by its number like every volume folder;
  // folders further up are outside the medium. A folder with another name
  // that holds "0data" is the medium itself, keeping its manifest beside its
  // volume folders.
  if (cd1Parent.empty() || !IsVolumeFolderName(ZYLInsPath(cd1Parent).GetFileName()) ||
      !ZYLInsFile::Exists((ZYLInsPath(cd1Parent) / "0data").text)) {
    m_checker.SetAssemblyMedia(false);
    m_checker.SetMediaRootPath(cd1Parent);
    return true;
  }
  // The medium's root lies one folder above the assembly volume. For volume 1 at /asm/1/1 the
  // assembly volume is /asm/1, the root is /asm and the assembly id becomes 1.
  const ZYLInsPath assemblyVolume(cd1Parent);
  m_checker.SetAssemblyMedia(true);
  m_checker.SetMediaRootPath(assemblyVolume.GetParent().text);
  m_checker.SetMediaSubPath("");
  // Lists the media root, so the root path has to be set before this call.
  if (!FindAMCdCount()) return false;
  const std::string name = assemblyVolume.GetFileName();
  int id = 0;
  std::string error;
  // The name is known to be all digits here, but it can still exceed an int, as 99999999999 does.
  if (!DecimalTextToInt(name, id, error)) {
    return Fail("{ZYLInsMediaCheckerOptionVerifier::CheckIfMediaInAM}: The CDid: " + Quoted(name) +
                " could not be translated from a string to an int. " + error);
  }
  m_checker.GetCDInfo(1).m_amCdId = id;
  return true;
}

// The count serves as the highest assembly volume number that FindOtherCDsInfosCheckMode tries. A
// stray file ends the count with an error and leaves the stored count unchanged.
bool ZYLInsMediaCheckerOptionVerifier::FindAMCdCount() {
  int folders = 0;
  for (auto entry = ZYLInsDirIterator::Open(m_checker.GetMediaRootPath(), ZYLInsFile::kDirectory | ZYLInsFile::kFile);
       !entry->AtEnd(); entry->Next()) {
    if (!entry->IsDirectory()) {
      return Fail(
          "{ZYLInsMediaCheckerOptionVerifier::FindAMCdCount}: There is a file found in the AM cd folder, there should "
          "only be folders there.");
    }
    ++folders;
  }
  m_checker.SetAMCdCount(folders);
  return true;
}

// A medium counts as physical when volume 1 does not sit in the numbered layout of a copied
// medium: /media/1 is not physical, /mnt/disc is. Generate mode needs the numbered folders and
// refuses a physical medium. A run already marked as duplicate returns before any of this, which
// keeps a started copy from starting another one.
bool ZYLInsMediaCheckerOptionVerifier::CheckPhysicalCD(const std::vector<std::string>& arguments) {
  if (m_checker.IsDuplicate()) return true;
  const CDInfo& cd1 = m_checker.GetCDInfo(1);
  bool physical = false;
  if (m_checker.IsAssemblyMedia()) {
    const std::string amId = cd1.GetAMCdIdString();
    // For assembly id 1 below /asm this looks for /asm/1/1.txt. Reporting is off because a missing
    // index file is an answer here, not an error.
    physical = !ValidateIndexDotTxt((ZYLInsPath(m_checker.GetMediaRootPath()) / amId).text, cd1.m_amCdId, false);
  } else {
    physical = ZYLInsPath(cd1.m_path).GetFileName() != "1";
  }
  m_checker.SetPhysicalCD(physical);
  if (physical && m_checker.IsGenerateMode()) {
    return Fail(
        "{ZYLInsMediaCheckerOptionVerifier::CheckPhysicalCD}: Generate mode and physical CD, or no CD directories");
  }
  if (!physical) {
    m_checker.SetDuplicate(false);
    return true;
  }
  // Inside another program (the daemon) the check runs here, as the copy
  // would run it: the program is not the checker, and a copy of it would not
  // check anything.
  // The run then goes on as the copy's run would (hence the duplicate flag).
  if (!ZYLInsMediaChecker::IsRunningAsConsoleChecker()) {
    m_checker.SetDuplicate(true);
    return true;
  }
  m_checker.RemoveTempExecutable("");
  // A successful start requests a stop, which FindCDInfos reads right after this method returns.
  if (m_checker.RestartFromExecutable(arguments, "")) {
    m_checker.SetStopRequested(true);
    return true;
  }
  return Fail("{ZYLInsMediaCheckerOptionVerifier::CheckPhysicalCD}: Cannot restart from temp executable.");
}

// The folder numbering is checked as a whole before any record is verified, so a gap is reported
// ahead of a missing index file in one of the volumes.
bool ZYLInsMediaCheckerOptionVerifier::FindAndValidateOtherCDsInfosGenerateMode() {
  if (!FindOtherCDsInfosGenerateMode()) return false;
  std::vector<CDInfo>& records = m_checker.GetCDInfos();
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (!VerifyCDInfo(records[i])) return false;
  }
  SortById(records);
  return true;
}

// With n subfolders beside volume 1, their names have to be exactly 1 to n. Any other name leaves
// a gap and the first missing number is reported: "1", "2" and "docs" make three folders, so "3"
// is reported as missing. Plain files are not listed and do not count.
bool ZYLInsMediaCheckerOptionVerifier::FindOtherCDsInfosGenerateMode() {
  const std::string root = ParentOf(m_checker.GetCDInfo(1).m_path);
  std::set<std::string> names;
  // An unreadable folder makes the iterator throw; the exception is turned into a verification
  // error that names the folder.
  try {
    for (auto entry = ZYLInsDirIterator::Open(root, ZYLInsFile::kDirectory); !entry->AtEnd(); entry->Next()) {
      names.insert(entry->GetName());
    }
  } catch (const std::exception& e) {
    return Fail("{ZYLInsMediaCheckerOptionVerifier::FindOtherCDsInfosGenerateMode}: Error while parsing the folder at: " +
                root + " " + e.what());
  }
  if (names.empty()) {
    return Fail("{ZYLInsMediaCheckerOptionVerifier::FindOtherCDsInfosGenerateMode}: The folder:" + root +
                " doesn't contain any subfolder!");
  }
  const int count = static_cast<int>(names.size());
  for (int i = 1; i <= count; ++i) {
    const std::string name = std::to_string(i);
    if (names.count(name) == 0) {
      return Fail("{ZYLInsMediaCheckerOptionVerifier::FindOtherCDsInfosGenerateMode}: The " + Quoted(name) +
                  " folder, expected to be found at " + Quoted(root + "/") + ", was not there.");
    }
    // The lookup may append to the vector and move earlier records, so the reference is used
    // within this pass and not kept.
    CDInfo& record = m_checker.GetCDInfo(i);
    // A path set before the discovery wins over the folder found here, though the numbered folder
    // must exist all the same.
    if (record.m_path.empty()) record.m_path = (ZYLInsPath(root) / name).text;
  }
  return true;
}

// The volumes come from the manifest of volume 1, not from a folder listing, so a volume that is
// absent from the medium still gets a record and can be asked for later.
bool ZYLInsMediaCheckerOptionVerifier::FindAndValidateOtherCDsInfosCheckMode() {
  const XML::ElementPtr cd1Content = m_checker.GetCDInfo(1).m_mediaContent;
  if (!cd1Content) {
    return Fail(
        "{ZYLInsMediaCheckerOptionVerifier::FindAndValidateOtherCDsInfosCheckMode}: Could not open or read CD1's "
        "MediaContent.");
  }
  const XML::ElementPtr cds = FirstChildNamed(cd1Content, "CDs");
  if (!cds) {
    return Fail("{ZYLInsMediaCheckerOptionVerifier::FindAndValidateOtherCDsInfosCheckMode}: Could not locate the " +
                Quoted("CDs") + " element in CD1's MediaContent.xml file.");
  }
  const std::vector<XML::ElementPtr> cdElements = cds->GetChildElements();
  for (std::size_t index = 0; index < cdElements.size(); ++index) {
    // The position inside "CDs" is the volume number: the element at index 0 describes volume 1,
    // the one at index 1 volume 2.
    const int id = static_cast<int>(index) + 1;
    CDInfo& record = m_checker.GetCDInfo(id);
    // The lookup above has already created the record, so an unselected volume is listed but stays
    // uncheckable, without file count or path search. Volume 1 was handled by
    // FindAndValidateCD1Infos.
    if (id == 1 || !IsCDCheckable(record)) continue;
    record.m_numberOfFiles = static_cast<int>(cdElements[index]->ChildElementCount());
    FindOtherCDsInfosCheckMode(record);
    if (!VerifyCDInfo(m_checker.GetCDInfo(id))) return false;
  }
  SortById(m_checker.GetCDInfos());
  return true;
}

void ZYLInsMediaCheckerOptionVerifier::FindOtherCDsInfosCheckMode(CDInfo& cdInfo) {
  if (cdInfo.m_path.empty()) {
    const std::string number = std::to_string(cdInfo.m_id);
    const int firstVolume = m_checker.GetCDInfo(1).m_amCdId;
    // For a file tree the assembly id and count are both 0, so the body runs once, with a = 0
    // unused, and tries root/number. For an assembly medium it starts at the assembly volume that
    // holds volume 1: with root /asm, first 1 and count 2, volume 2 is tried at /asm/1/2 and then
    // /asm/2/2. The first existing path wins; if there is none, the path stays empty.
    for (int a = firstVolume; a <= m_checker.GetAMCdCount(); ++a) {
      ZYLInsPath candidate(m_checker.GetMediaRootPath());
      if (m_checker.IsAssemblyMedia()) {
        candidate.Append(std::to_string(a));
        if (!m_checker.GetMediaSubPath().empty()) candidate.Append(m_checker.GetMediaSubPath());
      }
      candidate.Append(number);
      if (ZYLInsFile::Exists(candidate.text)) {
        cdInfo.m_path = candidate.text;
        break;
      }
    }
  }
  FindMediaContent(cdInfo);
  // A volume that is missing, or whose manifest cannot be read, is the check's
  // matter (it asks for another path), not the verification's.
  m_checker.SetErrorMessage("");
}

// An empty selection means that all volumes are checked. Besides answering, the call marks a
// selected record as checkable; for an unselected one the flag is left as it was.
bool ZYLInsMediaCheckerOptionVerifier::IsCDCheckable(CDInfo& cdInfo) {
  const std::vector<int>& selected = m_checker.GetCDsToCheck();
  if (!selected.empty() && std::find(selected.begin(), selected.end(), cdInfo.m_id) == selected.end()) return false;
  cdInfo.m_checkable = true;
  return true;
}

bool ZYLInsMediaCheckerOptionVerifier::FindMediaContent(CDInfo& cdInfo) {
  // Generating does not depend on an existing manifest, so the record keeps whatever it has and
  // the call succeeds.
  if (m_checker.IsGenerateMode()) return true;
  const std::string number = std::to_string(cdInfo.m_id);
  // A reference folder replaces the search on the medium altogether; there is no fallback. With
  // /ref, volume 2 is read from /ref/2/0data/MediaContent.xml.
  if (!m_checker.GetRefDir().empty()) {
    const std::string file = ManifestIn((ZYLInsPath(m_checker.GetRefDir()) / number).text);
    cdInfo.m_mediaContent = ExtractMediaContent(file);
    if (cdInfo.m_mediaContent) return true;
    return Fail("{ZYLInsMediaCheckerOptionVerifier::FindMediaContent}: CD" + number +
                "'s MediaContent could not be found in the refDir at: " + Quoted(file));
  }
  // The volume's own folder, then the folder that holds it (a manifest kept
  // beside the volume folders); never further up.
  const std::string first = ManifestIn(cdInfo.m_path);
  // For /media/1 the candidates are /media/1/0data/MediaContent.xml and then
  // /media/0data/MediaContent.xml. The volume's own manifest comes first, so it takes precedence
  // over a shared one.
  for (const std::string& folder : {cdInfo.m_path, ParentOf(cdInfo.m_path)}) {
    // A missing volume has an empty path, and then no candidate is tried at all.
    if (folder.empty()) break;
    const std::string candidate = ManifestIn(folder);
    cdInfo.m_mediaContent = ExtractMediaContent(candidate);
    if (cdInfo.m_mediaContent) return true;
    ZYLInsMsg::TracePrint("{ZYLInsMediaCheckerOptionVerifier::FindMediaContent}: " + Quoted(candidate) +
                          " input file is missing or cannot be accessed.");
  }
  // Names the file in the volume's own folder, not the last one tried, and replaces a parse error
  // that ExtractMediaContent may have left.
  return Fail("{ZYLInsMediaCheckerOptionVerifier::FindMediaContent}: " + Quoted(first) +
              " input file is missing or cannot be accessed.");
}

XML::ElementPtr ZYLInsMediaCheckerOptionVerifier::ExtractMediaContent(const std::string& path) {
  // A manifest too large or too deep for the format is refused here, before
  // its signature check serialises it.
  XML::ElementPtr root;
  std::string error;
  // Just a refused file records an error here. In the other cases the root is returned as the read
  // left it, and a null root tells FindMediaContent to go on to the next folder.
  if (ReadManifestFile(path, root, error) == XmlFileRead::kRefused) {
    Fail("{ZYLInsMediaCheckerOptionVerifier::ExtractMediaContent}: Failed to parse the file at: " + Quoted(path) + " " +
         error);
  }
  return root;
}

// Takes the count from the manifest of volume 1, whichever volume is asked about: it is the number
// of children of that volume's element.
bool ZYLInsMediaCheckerOptionVerifier::FindNumberOfFiles(CDInfo& cdInfo) {
  const XML::ElementPtr cd1Content = m_checker.GetCDInfo(1).m_mediaContent;
  if (!cd1Content) {
    return Fail("{ZYLInsMediaCheckerOptionVerifier::FindNumberOfFiles}: CD1's MediaContent shouldn't be empty.");
  }
  const XML::ElementPtr cds = FirstChildNamed(cd1Content, "CDs");
  const std::vector<XML::ElementPtr> cdElements = cds ? cds->GetChildElements() : std::vector<XML::ElementPtr>();
  // Ids start at 1 and the list at 0, so id 2 reads index 1. The test for ids below 1 precedes the
  // cast, which would turn a negative id into a huge number. Without a "CDs" element the list is
  // empty and each id fails here.
  if (cdInfo.m_id < 1 || static_cast<std::size_t>(cdInfo.m_id) > cdElements.size()) {
    return Fail("{ZYLInsMediaCheckerOptionVerifier::FindNumberOfFiles}: Could not find CD" +
                std::to_string(cdInfo.m_id) + "'s CD element inside CD1's MediaContent.");
  }
  cdInfo.m_numberOfFiles = static_cast<int>(cdElements[cdInfo.m_id - 1]->ChildElementCount());
  return true;
}

bool ZYLInsMediaCheckerOptionVerifier::VerifyCDInfo(const CDInfo& cdInfo) {
  const std::string prefix = "{ZYLInsMediaCheckerOptionVerifier::VerifyCDInfo}: ";
  if (cdInfo.m_id == -1) {
    if (!cdInfo.m_path.empty()) return Fail(prefix + "CD at " + Quoted(cdInfo.m_path) + " doesn't have an Id.");
    return Fail(prefix + "The CD doesn't have an Id nor a path.");
  }
  if (m_checker.IsGenerateMode() && cdInfo.m_path.empty()) {
    return Fail(prefix + "There is no defined path for CD" + std::to_string(cdInfo.m_id));
  }
  if (m_checker.IsCheckMode()) {
    if (cdInfo.m_id == 1 && cdInfo.m_path.empty()) return Fail(prefix + "There is no defined path for CD" + "1");
    if (cdInfo.m_id == 1 && !cdInfo.m_mediaContent) return Fail(prefix + "CD1 doesn't have a MediaContent.");
    // Covers both -1, the value of a record whose files were not counted yet, and 0, a volume
    // element without children.
    if (cdInfo.m_numberOfFiles <= 0) {
      return Fail(prefix + "CD at: " + Quoted(cdInfo.m_path) + " doesn't have a valid number of files.");
    }
  }
  // Reached with an empty path only in check mode and for a volume other than 1. Such a volume
  // passes, because the check itself asks for its path later.
  if (cdInfo.m_path.empty()) return true;
  return CheckPathNameAndTxtFile(cdInfo);
}

bool ZYLInsMediaCheckerOptionVerifier::CheckPathNameAndTxtFile(const CDInfo& cdInfo) {
  const std::string number = std::to_string(cdInfo.m_id);
  // A physical medium can be mounted under any name, so the folder name is compared just for the
  // numbered layout.
  if (!m_checker.IsPhysicalCD()) {
    const std::string name = ZYLInsPath(cdInfo.m_path).GetFileName();
    if (name != number) {
      return Fail("{ZYLInsMediaCheckerOptionVerifier::CheckPathNameAndTxtFile}: Wrong folder name for CD" + number +
                  "," + Quoted(name) + " was found when " + Quoted(number) + " was expected.");
    }
  }
  return ValidateIndexDotTxt(cdInfo.m_path, cdInfo.m_id, true);
}

// Volume 2 is recognised by a file named exactly "2.txt"; the comparison is case-sensitive, so
// "2.TXT" does not match. With report off the method gives a plain answer and leaves the error
// message alone, which CheckPhysicalCD needs.
bool ZYLInsMediaCheckerOptionVerifier::ValidateIndexDotTxt(const std::string& folder, int number, bool report) {
  const std::string indexName = std::to_string(number) + ".txt";
  bool anyFile = false;
  try {
    for (auto entry = ZYLInsDirIterator::Open(folder, ZYLInsFile::kFile); !entry->AtEnd(); entry->Next()) {
      if (entry->GetName() == indexName) return true;
      anyFile = true;
    }
  } catch (const std::exception& e) {
    if (report) {
      Fail("{ZYLInsMediaCheckerOptionVerifier::ValidateIndexDotTxt}: Error while parsing the folder: " +
           Quoted(folder) + " " + e.what());
    }
    return false;
  }
  if (!report) return false;
  // Subfolders are not listed, so a folder that holds nothing but subfolders is reported as empty.
  if (anyFile) {
    return Fail("{ZYLInsMediaCheckerOptionVerifier::ValidateIndexDotTxt}: Could not find " + Quoted(indexName) +
                " in the folder " + Quoted(folder));
  }
  return Fail("{ZYLInsMediaCheckerOptionVerifier::ValidateIndexDotTxt}: The folder " + Quoted(folder) +
              " is empty ! It should contain a " + Quoted(indexName));
}
