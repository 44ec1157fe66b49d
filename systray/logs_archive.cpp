#include "systray/logs_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "launcher/core/data_pointer.h"
#include "launcher/foundation/zyl_ins_path.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/private_file.h"
#include "platform/tree_reader.h"
#include "systray/tray_icon.h"
#include "systray/zyl_ins_list_installs.h"

namespace systray {

namespace {

constexpr std::size_t kTarNameSize = 100;
constexpr std::size_t kTarPrefixSize = 155;

// Writes `value` as `digits` octal digits, zero-padded on the left, followed
// by a zero byte.
void PutOctal(unsigned char* field, std::uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    field[i] = static_cast<unsigned char>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = 0;
}

void PutText(unsigned char* field, const std::string& text) { std::memcpy(field, text.data(), text.size()); }

// One line on standard error, the tray's only report of the archive's
// failures.
void Report(const std::string& line) { std::cerr << line << std::endl; }

// A folder below the depth bound, and everything in it, is left out.
void ReportTooDeep(const std::string& folder) {
  Report("Left out of the archive (more than " + std::to_string(kMaxArchiveDepth) + " folders deep): " + folder);
}

// The elements from `base` down to `folder` when the folder lies below the
// base (or is the base): both absolute, no "." or ".." on the way.
std::optional<std::vector<std::string>> ElementsBelow(const std::string& base, const std::string& folder) {
  const ZYLInsPath basePath(base);
  const ZYLInsPath folderPath(folder);
  if (basePath.rootEnd < 0 || folderPath.rootEnd < 0) return std::nullopt;
  const std::string& b = basePath.text;
  const std::string& f = folderPath.text;
  std::string rest;
  if (f == b) {
    rest.clear();
  } else if (b == "/" && f.size() > 1) {
    rest = f.substr(1);
  } else if (f.size() > b.size() && f.compare(0, b.size(), b) == 0 && f[b.size()] == '/') {
    rest = f.substr(b.size() + 1);
  } else {
    return std::nullopt;
  }
  std::vector<std::string> elements = platform::PathElements(rest);
  for (const std::string& element : elements) {
    if (element == "." || element == "..") return std::nullopt;
  }
  return elements;
}

std::string JoinRelative(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Opens the base by its path and each element below it without following a
// link; `relative` gets the elements joined by "/".
bool OpenBelowBase(const std::string& base, const std::vector<std::string>& elements, platform::TreeFolder& folder,
                   std::string& relative) {
  if (platform::TreeFolder::Open(base, folder)) return false;
  relative.clear();
  for (const std::string& element : elements) {
    platform::TreeFolder next;
    if (folder.OpenFolder(element, next)) return false;
    folder = std::move(next);
    relative = JoinRelative(relative, element);
  }
  return true;
}

}  // namespace

std::optional<TarName> SplitTarName(const std::string& folder, const std::string& fileName) {
  if (fileName.empty()) return std::nullopt;
  if (fileName.size() <= kTarNameSize && folder.size() <= kTarPrefixSize) return TarName{folder, fileName};
  // Another "/" of the whole path: the prefix gets less, the name more.
  const std::string whole = JoinRelative(folder, fileName);
  std::size_t slash = folder.size();
  while (slash != std::string::npos && slash > 0) {
    slash = whole.rfind('/', slash - 1);
    if (slash == std::string::npos) break;
    const std::size_t nameSize = whole.size() - slash - 1;
    if (nameSize > kTarNameSize) break;
    if (slash <= kTarPrefixSize) return TarName{whole.substr(0, slash), whole.substr(slash + 1)};
  }
  return std::nullopt;
}

std::array<unsigned char, kTarBlockSize> BuildTarHeader(const TarName& name, std::uint64_t size) {
  std::array<unsigned char, kTarBlockSize> header{};
  unsigned char* h = header.data();
  PutText(h + 0, name.name.substr(0, kTarNameSize));
  PutText(h + 100, "0000644");
  PutText(h + 108, "0000000");
  PutText(h + 116, "0000000");
  PutOctal(h + 124, size, 11);
  PutOctal(h + 136, 0, 11);
  std::memset(h + 148, ' ', 8);
  h[156] = '0';
  PutText(h + 257, "ustar");
  PutText(h + 263, "00");
  PutText(h + 265, "root");
  PutText(h + 297, "root");
  PutText(h + 345, name.prefix.substr(0, kTarPrefixSize));
  unsigned sum = 0;
  for (unsigned char byte : header) sum += byte;
  // Six digits and a zero byte; the eighth byte keeps its space.
  PutOctal(h + 148, sum, 6);
  return header;
}

LogsArchive::LogsArchive() : LogsArchive(DaemonMainDataFolder(ProgramFolder())) {}

LogsArchive::LogsArchive(std::string dataFolder) : dataFolder_(std::move(dataFolder)) {
  buffer_.reserve(kArchiveBufferSize);
}

LogsArchive::~LogsArchive() { Close(); }

void LogsArchive::Open(const std::string& path) {
  if (path.empty() || cancelled_.load()) return;
  Close();
  failure_.clear();
  platform::UniqueFd fd;
  const platform::Error error = platform::OpenPrivateOutputFile(path, fd);
  if (!error) {
    file_ = ::gzdopen(fd.Get(), "wb");
    if (file_ != nullptr) fd.Release();  // the gzip handle owns it now
  }
  if (file_ == nullptr) {
    Report("Cannot open " + path);
    failure_ = "Cannot open " + path + ": " + (error ? platform::ErrorText(error) : "out of memory");
    return;
  }
  ::gzbuffer(file_, kArchiveBufferSize);
  path_ = path;
  failed_ = false;
  reason_.clear();
  buffer_.clear();
}

bool LogsArchive::Close() {
  if (file_ == nullptr) return failure_.empty();
  if (cancelled_.load()) {
    // What was written of a cancelled archive is no archive: it goes.
    ::gzclose(file_);
    file_ = nullptr;
    platform::RemoveFile(path_);
    path_.clear();
    buffer_.clear();
    return false;
  }
  Flush();
  errno = 0;
  const bool closed = ::gzclose(file_) == Z_OK;
  // zlib reports the failed write or close of its last bytes through errno.
  if (!closed && reason_.empty()) {
    reason_ = errno != 0 ? platform::ErrnoText(errno) : "the archive could not be finished";
  }
  file_ = nullptr;
  const bool ok = closed && !failed_;
  if (!ok) {
    Report("Cannot write " + path_);
    failure_ = "Cannot write " + path_ + ": " + reason_;
    // A partial archive is no archive either: the file goes.
    platform::RemoveFile(path_);
  }
  path_.clear();
  buffer_.clear();
  return ok;
}

void LogsArchive::Collect() {
  if (file_ == nullptr) return;
  const std::string internal = dataFolder_ + "/InternalData";
  AddDirectory(dataFolder_ + "/logs", dataFolder_);
  AddDirectory(internal + "/InstallerInputFiles", internal);
  AddDirectory(internal + "/ZYLSysTrace", internal);
  const ZYLInsListInstallsAPI listing;
  for (const ZYLInsListInstallsItem& item : listing.GetInstallations()) {
    if (cancelled_.load()) return;
    // An installation without an absolute path has no folder to look in.
    const ZYLInsPath installation(item.path);
    if (installation.rootEnd < 0) continue;
    AddDirectory((installation / "InstallData" / "log").text, installation.GetParent().text);
  }
  WriteZeros(2 * kTarBlockSize);
}

void LogsArchive::AddDirectory(const std::string& folder, const std::string& base) {
  if (file_ == nullptr) return;
  const auto elements = ElementsBelow(base, folder);
  if (!elements) return;
  if (static_cast<int>(elements->size()) > kMaxArchiveDepth) {
    ReportTooDeep(folder);
    return;
  }
  platform::TreeFolder start;
  std::string relative;
  if (!OpenBelowBase(base, *elements, start, relative)) return;
  Walk(start, relative, static_cast<int>(elements->size()));
}

void LogsArchive::WriteTarHeader(const std::string& filePath, const std::string& base, const std::string& fileName) {
  if (file_ == nullptr) return;
  const ZYLInsPath file(filePath);
  const auto elements = ElementsBelow(base, file.GetParent().text);
  if (!elements) return;
  platform::TreeFolder parent;
  std::string relative;
  if (!OpenBelowBase(base, *elements, parent, relative)) return;
  AddFile(parent, relative, fileName, filePath);
}

void LogsArchive::Walk(platform::TreeFolder& folder, const std::string& relative, int depth) {
  std::string name;
  platform::TreeEntryKind kind{};
  // A listing that fails ends this folder's walk; the caller goes on.
  while (!cancelled_.load() && !folder.Next(name, kind)) {
    const std::string shown = JoinRelative(relative, name);
    if (kind == platform::TreeEntryKind::kRegularFile) {
      AddFile(folder, relative, name, shown);
    } else if (kind == platform::TreeEntryKind::kFolder) {
      if (depth >= kMaxArchiveDepth) {
        ReportTooDeep(shown);
        continue;
      }
      platform::TreeFolder child;
      if (!folder.OpenFolder(name, child)) Walk(child, shown, depth + 1);
    }
    // Links, FIFOs, devices and sockets have no entry.
  }
}

void LogsArchive::AddFile(const platform::TreeFolder& folder, const std::string& relative, const std::string& fileName,
                          const std::string& shownPath) {
  platform::TreeFile file;
  if (folder.OpenFile(fileName, file)) return;  // gone, a link, or no regular file
  const std::optional<TarName> name = SplitTarName(relative, fileName);
  if (!name) {
    Report("Left out of the archive (name too long): " + shownPath);
    return;
  }
  const std::uint64_t size = file.Size();
  if (size > kTarMaxFileSize) {
    Report("Left out of the archive (8 GiB or more): " + shownPath);
    return;
  }
  const auto header = BuildTarHeader(*name, size);
  Write(header.data(), header.size());
  // Exactly `size` bytes follow the header, whatever the file does meanwhile.
  std::vector<char> chunk(kArchiveBufferSize);
  std::uint64_t left = size;
  while (left > 0) {
    if (cancelled_.load()) return;
    std::size_t got = 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    if (file.Read(chunk.data(), want, got) || got == 0) break;
    Write(chunk.data(), got);
    left -= got;
  }
  WriteZeros(static_cast<std::size_t>(left));
  const std::size_t tail = static_cast<std::size_t>(size % kTarBlockSize);
  if (tail != 0) WriteZeros(kTarBlockSize - tail);
}

void LogsArchive::Write(const void* data, std::size_t size) {
  if (file_ == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const std::size_t room = kArchiveBufferSize - buffer_.size();
    const std::size_t take = std::min(room, size);
    buffer_.insert(buffer_.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
    if (buffer_.size() == kArchiveBufferSize) Flush();
  }
}

void LogsArchive::WriteZeros(std::size_t count) {
  static const std::array<unsigned char, kTarBlockSize> zeros{};
  while (count > 0) {
    const std::size_t take = std::min(count, zeros.size());
    Write(zeros.data(), take);
    count -= take;
  }
}

void LogsArchive::Flush() {
  if (file_ == nullptr || buffer_.empty()) return;
  if (!failed_ && ::gzwrite(file_, buffer_.data(), static_cast<unsigned>(buffer_.size())) !=
                      static_cast<int>(buffer_.size())) {
    failed_ = true;
    // zlib's text for a failed write is "<fd:N>: " + the system's text.
    int code = Z_OK;
    const char* text = ::gzerror(file_, &code);
    const std::string said = text != nullptr ? text : "";
    const std::size_t colon = said.rfind(": ");
    reason_ = colon != std::string::npos ? said.substr(colon + 2) : said;
    if (reason_.empty()) reason_ = "the archive could not be written";
  }
  buffer_.clear();
}

}  // namespace systray
