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
#include <fstream>
#include <mutex>
#include <thread>

#include "launcher/foundation/sha256.h"
#include "launcher/foundation/xml_reader.h"
#include "launcher/foundation/xml_writer.h"
#include "launcher/foundation/zyl_ins_file.h"
#include "launcher/foundation/zyl_ins_path.h"
#include "launcher/mediachecker/quoted.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_msg.h"
#include "platform/file_system.h"

struct ZYLInsMediaChecker::FileToHash {
  std::string fullPath;
  std::string path;  // "/" and the path relative to the volume folder
  std::string hash;
  bool readable = false;
};

namespace {

constexpr std::size_t kReadSize = 1 << 20;

bool IsSkippedName(const std::string& name) { return name == "MediaContent.xml" || name == ".vs"; }

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// A name for messages: bytes that are not UTF-8 shown as \xNN, so the console
// and the XML report stay readable text.
std::string PrintableName(const std::string& text) {
  if (IsValidUtf8(text)) return text;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool HashFile(const std::string& path, std::vector<char>& buffer, std::string& hash) {
  std::ifstream file;
  ZYLInsFile::OpenIn(file, path);
  if (!file) return false;
  ZYLInsSha256 hasher;
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = file.gcount();
    if (got > 0) hasher.Update(buffer.data(), static_cast<std::size_t>(got));
  }
  if (file.bad()) return false;
  hash = hasher.Final();
  return true;
}

}  // namespace

bool ZYLInsMediaChecker::FilePathLess(const XML::ElementPtr& a, const XML::ElementPtr& b) {
  // std::string compares its bytes as unsigned values, the shorter first
  // when one is a prefix of the other.
  return a->GetAttribute("path", "") < b->GetAttribute("path", "");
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
    std::ifstream file;
    ZYLInsFile::OpenIn(file, path);
    if (!file) {
      SetErrorMessage("{ZYLInsMediaChecker::AddRelInfoToXML}: Cannot read file " + Quoted(path));
      return false;
    }
    try {
      XML::Reader reader(file);
      const XML::ElementPtr root = reader.Parse()->root;
      if (root) relData->AddChild(root);
    } catch (const std::exception& e) {
      SetErrorMessage("{ZYLInsMediaChecker::AddRelInfoToXML}: Cannot read file " + Quoted(path) + " " + e.what());
      return false;
    }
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
  std::vector<FileToHash> files;
  if (!CollectFiles(cdInfo, folder, files)) return false;
  XML::ElementPtr collected = XML::Element::Create("CD");
  if (!HashAndAddFiles(cdInfo, files, collected, counter)) return false;
  std::vector<XML::ElementPtr> elements = collected->GetChildElements();
  if (!nested) std::sort(elements.begin(), elements.end(), FilePathLess);
  for (XML::ElementPtr& element : elements) cd->AddChild(std::move(element));
  return true;
}

// Lists the files below the folder in walk order (each folder's entries in
// byte order of their names). Links, devices, pipes, sockets and names that
// are not UTF-8 cannot be described by a manifest: in check mode each gives a
// finding and the walk goes on; in generate mode the first one stops it.
bool ZYLInsMediaChecker::CollectFiles(CDInfo& cdInfo, const std::string& folder, std::vector<FileToHash>& files) {
  const std::string volumeLabel = "[CD" + std::to_string(cdInfo.m_id) + "] ";
  auto walkProblem = [&](const std::string& path, const std::string& what) {
    if (IsCheckMode()) {
      AppendCheckError(volumeLabel + Quoted(PrintableName(path)) + " " + what);
      return true;
    }
    SetErrorMessage("{ZYLInsMediaChecker::PopulateCDElementWithFiles}: An error was encountered when parsing CD" +
                    std::to_string(cdInfo.m_id) + "'s file under " + Quoted(cdInfo.m_path) + " " +
                    PrintableName(path) + ": " + what);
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
    // A folder that cannot be listed contributes no entries.
    if (platform::ListDirectory(full, entry.names)) entry.names.clear();
    open.push_back(std::move(entry));
  };
  enter(ZYLInsPath(folder).text, "");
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
    platform::FileInfo info;
    if (platform::GetFileInfo(full, info, false)) {
      if (!walkProblem(path, "Cannot be examined, not checked.")) return false;
    } else if (info.isSymlink) {
      if (!walkProblem(path, "Symbolic link, not checked.")) return false;
    } else if (info.isDirectory) {
      enter(full, path);
    } else if (info.isRegular) {
      files.push_back({full, path, "", false});
    } else if (!walkProblem(path, "Device, pipe or socket, not checked.")) {
      return false;
    }
  }
  return true;
}

bool ZYLInsMediaChecker::HashAndAddFiles(CDInfo& cdInfo, std::vector<FileToHash>& files, const XML::ElementPtr& cd,
                                         int& counter) {
  const std::size_t count = files.size();
  std::vector<char> done(count, 0);  // guarded by `mutex`
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};

  auto worker = [&] {
    std::vector<char> buffer(kReadSize);
    for (std::size_t i = next++; i < count && !stop; i = next++) {
      FileToHash& file = files[i];
      file.readable = HashFile(file.fullPath, buffer, file.hash);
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
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < threadCount; ++t) threads.emplace_back(worker);
    // The console lines and the elements follow the walk order.
    for (std::size_t i = 0; i < count; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return done[i] != 0; });
      }
      if (!PopulateFileElementWithHash(cdInfo, files[i], cd, ++counter)) {
        result = false;
        stop = true;
        break;
      }
    }
  }
  return result;
}

bool ZYLInsMediaChecker::PopulateFileElementWithHash(CDInfo& cdInfo, const FileToHash& file,
                                                     const XML::ElementPtr& cd, int counter) {
  if (!cd) {
    SetErrorMessage("{ZYLInsMediaChecker::PopulateFileElementWithHash}: XML element given as input is null.");
    return false;
  }
  if (!file.readable) {
    SetErrorMessage("{ZYLInsMediaChecker::PopulateFileElementWithHash}: Cannot access file at " +
                    Quoted(file.fullPath));
    return false;
  }
  XML::ElementPtr element = XML::Element::Create("File");
  element->SetAttribute("hash", file.hash);
  element->SetAttribute("path", file.path);
  cd->AddChild(element);

  std::string prefix = "[";
  if (IsCheckMode() && IsAssemblyMedia()) {
    prefix += "AMCD" + (cdInfo.m_amCdId == 0 ? std::string() : std::to_string(cdInfo.m_amCdId));
  }
  prefix += "CD" + std::to_string(cdInfo.m_id) + "] ";
  if (IsGenerateMode()) {
    ZYLInsMsg::TracePrint(prefix + "hash=" + file.hash + "\tpath=" + file.path + "\n");
  } else {
    const long long percent = cdInfo.m_numberOfFiles > 0 ? counter * 100LL / cdInfo.m_numberOfFiles : 0;
    std::string column = std::to_string(percent);
    if (column.size() < 3) column.insert(0, 3 - column.size(), ' ');
    ZYLInsMsg::TracePrint(prefix + "(" + column + "%)\t" + file.path + "\n");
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
    std::ofstream out;
    ZYLInsFile::OpenOut(out, path);
    if (!out || !record.m_generatedMediaContent) {
      SetErrorMessage("{ZYLInsMediaChecker::OutputXMLToFiles}: Cannot write to file " + Quoted(path));
      return false;
    }
    XML::Writer writer;
    writer.Write(out, *record.m_generatedMediaContent);
    // A manifest cut short (a full disk) must not pass for a written one.
    out.close();
    if (!out) {
      SetErrorMessage("{ZYLInsMediaChecker::OutputXMLToFiles}: Cannot write to file " + Quoted(path));
      return false;
    }
  }
  return true;
}
