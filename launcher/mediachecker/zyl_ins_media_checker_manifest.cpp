// Generate mode: the manifest "MediaContent.xml" of every volume, and the
// file walk with its hashing that check mode shares.
//
// Hashing is the work: each file is read once, in large pieces, and the files
// of a volume are hashed in parallel on the machine's cores. The console lines
// still come in walk order and the File elements are sorted by path, so the
// manifest's bytes do not depend on the timing of the threads.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "launcher/foundation/sha256.h"
#include "launcher/foundation/zyl_ins_file.h"
#include "launcher/foundation/zyl_ins_path.h"
#include "launcher/mediachecker/checker_xml_file.h"
#include "launcher/mediachecker/quoted.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_msg.h"
#include "platform/file_system.h"

namespace {

constexpr std::size_t kReadSize = 1 << 20;

bool IsSkippedName(const std::string& name) { return name == "MediaContent.xml" || name == ".vs"; }

// Tests only: runs on the hashing thread before each file is opened.
std::function<void(const std::string&)> g_beforeHash;

// Hashes the file that the walk examined, through one descriptor: a link, a
// FIFO, a device or another file put in its place since is not read. Gives
// why it could not be hashed, or nothing.
std::string HashFile(const std::string& fullPath, std::uint64_t device, std::uint64_t inode,
                     std::vector<char>& buffer, ZYLInsSha256::Digest& digest) {
  platform::RegularFile opened;
  if (platform::RegularFile::OpenForReading(fullPath, opened)) return "cannot be opened as a regular file";
  if (opened.Info().device != device || opened.Info().inode != inode) return "was replaced while the medium was read";
  ZYLInsSha256 hasher;
  for (;;) {
    std::size_t got = 0;
    if (opened.Read(buffer.data(), buffer.size(), got)) return "cannot be read";
    if (got == 0) break;
    hasher.Update(buffer.data(), got);
  }
  digest = hasher.FinalBytes();
  return "";
}

}  // namespace

void ZYLInsMediaChecker::SetBeforeHashHookForTests(std::function<void(const std::string&)> hook) {
  g_beforeHash = std::move(hook);
}

bool ZYLInsMediaChecker::FilePathLess(const XML::ElementPtr& a, const XML::ElementPtr& b) {
  return PathLess(*a, *b);
}

bool ZYLInsMediaChecker::PathLess(const XML::Element& a, const XML::Element& b) {
  // std::string compares its bytes as unsigned values, the shorter first
  // when one is a prefix of the other.
  return PathOf(a) < PathOf(b);
}

bool ZYLInsMediaChecker::CreateCD1MediaContentXML() {
  XML::ElementPtr media = XML::Element::Create("Media");
  GetCDInfo(1).m_generatedMediaContent = media;
  media->SetAttribute("cdid", "1");
  media->SetAttribute("checkerVersion", "1.1");
  return AddRelInfoToXML(media) && CreateAndPopulateCDsElement(media) && AddHashCheckSumToElement(media);
}

bool ZYLInsMediaChecker::AddRelInfoToXML(const XML::ElementPtr& media) {
  XML::ElementPtr relData = XML::Element::Create("RelData");
  const std::string path = GetRelInfoPath();
  if (!path.empty()) {
    // The release information sits below Media and RelData in every manifest,
    // which must stay within the depth that a check accepts.
    XML::ElementPtr root;
    std::string error;
    const XmlFileRead read = ReadXmlFile(path, kMaxManifestDepth - 2, root, error);
    if (read == XmlFileRead::kNotOpened) {
      SetErrorMessage("{ZYLInsMediaChecker::AddRelInfoToXML}: Cannot read file " + Quoted(path));
      return false;
    }
    if (read == XmlFileRead::kRefused) {
      SetErrorMessage("{ZYLInsMediaChecker::AddRelInfoToXML}: Cannot read file " + Quoted(path) + " " + error);
      return false;
    }
    if (root) relData->AddChild(root);
  }
  media->AddChild(relData);
  return true;
}

bool ZYLInsMediaChecker::CreateAndPopulateCDsElement(const XML::ElementPtr& media) {
  if (!media) {
    SetErrorMessage("{ZYLInsMediaChecker::CreateAndPopulateCDsElement}: XML Element given as input was null.");
    return false;
  }
  XML::ElementPtr cds = XML::Element::Create("CDs");
  for (std::size_t i = 0; i < m_cdInfos.size(); ++i) {
    CDInfo& record = m_cdInfos[i];
    ZYLInsMsg::TracePrint("<Media Volume " + std::to_string(record.m_id) + ">\n");
    XML::ElementPtr cd = XML::Element::Create("CD");
    int counter = 0;
    if (!PopulateCDElementWithFiles(record, record.m_path, cd, counter, false)) return false;
    cds->AddChild(cd);
  }
  media->AddChild(cds);
  return true;
}

bool ZYLInsMediaChecker::PopulateCDElementWithFiles(CDInfo& cdInfo, const std::string& folder,
                                                    const XML::ElementPtr& cd, int& counter, bool nested) {
  FileRecords files;
  std::string root;
  if (!CollectFiles(cdInfo, folder, files, root)) return false;
  XML::ElementPtr collected = XML::Element::Create("CD");
  if (!HashAndAddFiles(cdInfo, root, files, collected, counter)) return false;
  std::vector<XML::ElementPtr> elements = collected->GetChildElements();
  if (!nested) std::sort(elements.begin(), elements.end(), FilePathLess);
  for (XML::ElementPtr& element : elements) cd->AddChild(std::move(element));
  return true;
}

// Lists the files below the folder in walk order (each folder's entries in
// byte order of their names). What a manifest cannot describe (links, devices,
// pipes, sockets, folders that cannot be read, names that are not UTF-8 or
// hold control characters) gives, in check mode, a finding for each and the
// walk goes on; in generate mode the first one stops it with an error. No
// link is followed, so the walk never leaves the volume.
bool ZYLInsMediaChecker::CollectFiles(CDInfo& cdInfo, const std::string& folder, FileRecords& files,
                                      std::string& root) {
  const std::string volumeLabel = "[CD" + std::to_string(cdInfo.m_id) + "] ";
  auto walkProblem = [&](const std::string& path, const std::string& what) {
    const std::string shown = path.empty() ? "/" : path;
    if (IsCheckMode()) {
      AppendCheckError(volumeLabel + Quoted(shown) + " " + what);
      return true;
    }
    SetErrorMessage("{ZYLInsMediaChecker::PopulateCDElementWithFiles}: An error was encountered when parsing CD" +
                    std::to_string(cdInfo.m_id) + "'s file under " + Quoted(cdInfo.m_path) + " " + Quoted(shown) +
                    ": " + what);
    return false;
  };
  if (folder.empty()) {
    SetErrorMessage("{ZYLInsMediaChecker::PopulateCDElementWithFiles}: An error was encountered when parsing CD" +
                    std::to_string(cdInfo.m_id) + "'s file under " + Quoted(cdInfo.m_path) +
                    " FindFirstFile - Path is empty\n");
    return false;
  }
  // Depth first, each folder's entries in listing order; the open folders
  // are kept in a list rather than on the call stack, as trees may be deep.
  struct OpenFolder {
    std::string folder;
    std::string path;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<OpenFolder> open;
  auto enter = [&](const std::string& full, const std::string& path) {
    OpenFolder entry{full, path, {}, 0};
    if (platform::ListDirectory(full, entry.names, false)) {
      entry.names.clear();
      if (!walkProblem(path, "Folder cannot be read, not checked.")) return false;
    }
    open.push_back(std::move(entry));
    return true;
  };
  root = ZYLInsPath(folder).text;
  if (!enter(root, "")) return false;
  while (!open.empty()) {
    OpenFolder& current = open.back();
    if (current.next == current.names.size()) {
      open.pop_back();
      continue;
    }
    const std::string name = current.names[current.next++];
    if (IsSkippedName(name)) continue;
    const std::string full = current.folder + "/" + name;
    const std::string path = current.path + "/" + name;
    if (!IsValidUtf8(name)) {
      if (!walkProblem(path, "Name is not valid UTF-8, not checked.")) return false;
      continue;
    }
    if (!IsPrintableName(name)) {
      if (!walkProblem(path, "Name holds control characters, not checked.")) return false;
      continue;
    }
    platform::FileInfo info;
    if (platform::GetFileInfo(full, info, false)) {
      if (!walkProblem(path, "Cannot be examined, not checked.")) return false;
    } else if (info.isSymlink) {
      if (!walkProblem(path, "Symbolic link, not checked.")) return false;
    } else if (info.isDirectory) {
      if (!enter(full, path)) return false;
    } else if (info.isRegular) {
      files.Add(path, info.device, info.inode);
    } else if (!walkProblem(path, "Device, pipe or socket, not checked.")) {
      return false;
    }
  }
  return true;
}

bool ZYLInsMediaChecker::HashAndAddFiles(CDInfo& cdInfo, const std::string& root, FileRecords& files,
                                         const XML::ElementPtr& cd, int& counter) {
  const std::size_t count = files.size();
  std::vector<char> done(count, 0);  // guarded by `mutex`
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};

  // Nothing may leave a hashing thread: whatever one raises becomes the
  // failure of its file, and so the run's error.
  auto worker = [&] {
    std::vector<char> buffer;
    for (std::size_t i = next++; i < count && !stop; i = next++) {
      FileToHash& file = files[i];
      try {
        if (buffer.empty()) buffer.resize(kReadSize);
        std::string fullPath = root;
        fullPath += file.path;
        if (g_beforeHash) g_beforeHash(fullPath);
        std::string failure = HashFile(fullPath, file.device, file.inode, buffer, file.digest);
        if (!failure.empty()) file.failure = std::make_unique<std::string>(std::move(failure));
      } catch (const std::exception& e) {
        file.failure = std::make_unique<std::string>(std::string("could not be hashed: ") + e.what());
      } catch (...) {
        file.failure = std::make_unique<std::string>("could not be hashed");
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        done[i] = 1;
      }
      finished.notify_all();
    }
  };
  const std::size_t threadCount =
      std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  bool result = true;
  std::vector<std::jthread> threads;
  // The threads stop taking files, and are joined, however this ends.
  struct StopAndJoin {
    std::atomic<bool>& stop;
    std::vector<std::jthread>& threads;
    ~StopAndJoin() {
      stop = true;
      threads.clear();
    }
  } stopAndJoin{stop, threads};
  for (std::size_t t = 0; t < threadCount; ++t) threads.emplace_back(worker);
  // The console lines and the elements follow the walk order.
  for (std::size_t i = 0; i < count; ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      finished.wait(lock, [&] { return done[i] != 0; });
    }
    std::string fullPath = root;
    fullPath += files[i].path;
    if (!PopulateFileElementWithHash(cdInfo, files[i], fullPath, cd, ++counter)) {
      result = false;
      break;
    }
  }
  return result;
}

bool ZYLInsMediaChecker::PopulateFileElementWithHash(CDInfo& cdInfo, const FileToHash& file,
                                                     const std::string& fullPath, const XML::ElementPtr& cd,
                                                     int counter) {
  if (file.failure) {
    SetErrorMessage("{ZYLInsMediaChecker::PopulateFileElementWithHash}: Cannot access file at " + Quoted(fullPath) +
                    " (" + *file.failure + ")");
    return false;
  }
  const std::string path(file.path);
  const std::string hash = ZYLInsSha256::HexText(file.digest);
  if (cd) {
    XML::ElementPtr element = XML::Element::Create("File");
    element->SetAttribute("hash", hash);
    element->SetAttribute("path", path);
    cd->AddChild(element);
  }

  std::string prefix = "[";
  if (IsCheckMode() && IsAssemblyMedia()) {
    prefix += "AMCD" + (cdInfo.m_amCdId == 0 ? std::string() : std::to_string(cdInfo.m_amCdId));
  }
  prefix += "CD" + std::to_string(cdInfo.m_id) + "] ";
  if (IsGenerateMode()) {
    ZYLInsMsg::TracePrint(prefix + "hash=" + hash + "\tpath=" + PrintableText(path) + "\n");
  } else {
    const long long percent = cdInfo.m_numberOfFiles > 0 ? counter * 100LL / cdInfo.m_numberOfFiles : 0;
    std::string column = std::to_string(percent);
    if (column.size() < 3) column.insert(0, 3 - column.size(), ' ');
    ZYLInsMsg::TracePrint(prefix + "(" + column + "%)\t" + PrintableText(path) + "\n");
  }
  return true;
}

bool ZYLInsMediaChecker::CreateOtherCDsMediaContent() {
  const XML::ElementPtr cd1Media = GetCDInfo(1).m_generatedMediaContent;
  for (std::size_t i = 0; i < m_cdInfos.size(); ++i) {
    if (m_cdInfos[i].m_id == 1) continue;
    XML::ElementPtr media = XML::Element::Create("Media");
    media->SetAttribute("cdid", std::to_string(m_cdInfos[i].m_id));
    AddPackageHashToElement(cd1Media, media);
    if (!AddRelInfoToXML(media) || !AddHashCheckSumToElement(media)) return false;
    m_cdInfos[i].m_generatedMediaContent = media;
  }
  return true;
}

bool ZYLInsMediaChecker::AddPackageHashToElement(const XML::ElementPtr& cd1Media, const XML::ElementPtr& otherMedia) {
  const std::string hashSum = cd1Media ? cd1Media->GetAttribute("ZYLHachageSomme", "") : std::string();
  if (hashSum.empty() || !otherMedia) {
    SetErrorMessage("{ZYLInsMediaChecker::AddPackageHashToElement}: Cannot find CD1 package hash.");
    return false;
  }
  otherMedia->SetAttribute("packageHash", "ZYLHachageSomme=" + hashSum);
  return true;
}

bool ZYLInsMediaChecker::OutputXMLToFiles() {
  for (const CDInfo& record : m_cdInfos) {
    ZYLInsPath folder = GetRefDir().empty() ? ZYLInsPath(record.m_path)
                                            : ZYLInsPath(GetRefDir()) / std::to_string(record.m_id);
    folder.Append("0data");
    try {
      ZYLInsFile::CreateDir(folder.text);
    } catch (const std::exception& e) {
      SetErrorMessage("{ZYLInsMediaChecker::OutputXMLToFiles}: Cannot create directory at " + Quoted(folder.text) +
                      " " + e.what());
      return false;
    }
    const std::string path = (folder / "MediaContent.xml").text;
    bool opened = false;
    if (!record.m_generatedMediaContent || !WriteXmlFile(path, *record.m_generatedMediaContent, opened)) {
      SetErrorMessage("{ZYLInsMediaChecker::OutputXMLToFiles}: Cannot write to file " + Quoted(path));
      return false;
    }
  }
  return true;
}
