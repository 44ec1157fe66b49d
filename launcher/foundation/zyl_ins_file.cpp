#include "launcher/foundation/zyl_ins_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>

#include "platform/file_system.h"

namespace {

// Type bits of a path examined without following a link; a link gets the
// bits of its target (a dangling link counts as a file link).
int TypeOf(const std::string& path, platform::Error& error) {
  platform::FileInfo info;
  error = platform::GetFileInfo(path, info, false);
  if (error) {
    return 0;
  }
  if (!info.isSymlink) {
    return info.isDirectory ? ZYLInsFile::kDirectory : ZYLInsFile::kFile;
  }
  platform::FileInfo target;
  const bool toFolder = !platform::GetFileInfo(path, target, true) && target.isDirectory;
  return ZYLInsFile::kLink | (toFolder ? ZYLInsFile::kDirectory : ZYLInsFile::kFile);
}

// Copies one regular file (see platform::CopyFileData); with `exclusive` the
// destination must not exist yet.
void CopyOneFile(const std::string& source, const std::string& destination, bool exclusive,
                 const std::function<void(const char*, std::size_t)>& observe = {},
                 std::uint64_t maxBytes = UINT64_MAX) {
  const ZYLInsPath parent = ZYLInsPath(destination).GetParent();
  if (!parent.IsEmpty()) {
    ZYLInsFile::CreateDir(parent.text);
  }
  platform::FileInfo sourceInfo;
  if (const platform::Error error = platform::GetFileInfo(source, sourceInfo, false)) {
    throw ZYLInsExceptionErrno("Cannot stat " + source, error.errnoValue);
  }
  platform::CopyStep failed = platform::CopyStep::kSource;
  // No more than the size just measured is copied (the source may be a file
  // another account can grow while root copies it).
  const std::uint64_t bound = std::min<std::uint64_t>(sourceInfo.size, maxBytes);
  const platform::Error error = platform::CopyFileData(source, destination, exclusive, failed, observe, bound);
  if (!error) {
    return;
  }
  switch (failed) {
    case platform::CopyStep::kSource:
      throw ZYLInsExceptionErrno("Cannot read " + source, error.errnoValue);
    case platform::CopyStep::kSourceNotRegular:
      throw ZYLInsException("Cannot copy " + source + ": it is not a regular file (a link, folder, pipe or device).");
    case platform::CopyStep::kDestinationNotRegular:
      throw ZYLInsException("Cannot write into " + destination +
                            ": it is not a regular file (a link, folder, pipe or device).");
    case platform::CopyStep::kSameFile:
      throw ZYLInsException("Cannot copy " + source + " to itself.");
    case platform::CopyStep::kDestinationNotOwn:
      throw ZYLInsException("Cannot write into " + destination + ": it belongs to another account.");
    case platform::CopyStep::kSourceGrew:
      throw ZYLInsException("Cannot copy " + source + ": it grew beyond the " + std::to_string(bound) +
                            " bytes measured when its copy began.");
    case platform::CopyStep::kTimes:
      throw ZYLInsExceptionErrno("SetTime - " + destination, error.errnoValue);
    case platform::CopyStep::kDestination:
      break;
  }
  throw ZYLInsExceptionErrno("Cannot write into " + destination, error.errnoValue);
}

// Copies a folder tree. Links are never followed: a folder is listed only when
// it is not a link (checked again when it is opened), and a link inside the
// tree is refused like any other entry that is not a regular file.
void CopyTree(const std::string& source, const std::string& destination, bool exclusive) {
  auto it = ZYLInsDirIterator::Open(source, ZYLInsFile::kDirectory | ZYLInsFile::kFile, false);
  if (it->AtEnd()) {
    ZYLInsFile::CreateDir(destination);
    return;
  }
  for (; !it->AtEnd(); it->Next()) {
    const std::string target = JoinEntryPath(destination, it->GetName());
    if (it->IsDirectory() && !(it->GetType() & ZYLInsFile::kLink)) {
      CopyTree(it->GetPath(), target, exclusive);
    } else {
      CopyOneFile(it->GetPath(), target, exclusive);
    }
  }
}

// The copy of a file or a folder tree; a link given as the source is refused.
void CopyAny(const std::string& source, const std::string& destination, bool exclusive) {
  if (source.empty()) {
    throw ZYLInsException("Copy - empty source path");
  }
  if (destination.empty()) {
    throw ZYLInsException("Copy - empty destination path");
  }
  const int type = ZYLInsFile::GetType(source);
  if ((type & ZYLInsFile::kDirectory) && !(type & ZYLInsFile::kLink)) {
    CopyTree(source, destination, exclusive);
  } else {
    CopyOneFile(source, destination, exclusive);
  }
}

void DeleteByType(const std::string& path, int type) {
  if ((type & ZYLInsFile::kDirectory) && !(type & ZYLInsFile::kLink)) {
    for (auto it = ZYLInsDirIterator::Open(path, ZYLInsFile::kDirectory | ZYLInsFile::kFile); !it->AtEnd();
         it->Next()) {
      DeleteByType(it->GetPath(), it->GetType());
    }
    if (const platform::Error error = platform::RemoveDirectory(path)) {
      throw ZYLInsException("RemoveDirectory - " + path, error);
    }
    return;
  }
  // A link, to a folder or a file, is removed itself; its target stays.
  if (const platform::Error error = platform::RemoveFile(path)) {
    throw ZYLInsException(((type & ZYLInsFile::kDirectory) ? "RemoveDirectory - " : "DeleteFile - ") + path, error);
  }
}

}  // namespace

void ZYLInsFile::Copy(const std::string& source, const std::string& destination) {
  CopyAny(source, destination, false);
}

void ZYLInsFile::CopyFile(const std::string& source, const std::string& destination) {
  CopyOneFile(source, destination, false);
}

void ZYLInsFile::CopyFile(const std::string& source, const std::string& destination,
                          const std::function<void(const char* data, std::size_t size)>& observe,
                          std::uint64_t maxBytes) {
  CopyOneFile(source, destination, false, observe, maxBytes);
}

void ZYLInsFile::CreateDir(const std::string& path) {
  const ZYLInsPath normalized(path);
  if (normalized.IsEmpty()) {
    throw ZYLInsException("CreateDir - empty path");
  }
  platform::FileInfo info;
  if (!platform::GetFileInfo(normalized.text, info)) {
    if (info.isDirectory) {
      return;
    }
    throw ZYLInsException("CreateDir - " + path + " is not a directory.");
  }
  const ZYLInsPath parent = normalized.GetParent();
  if (parent.IsEmpty()) {
    return;
  }
  try {
    CreateDir(parent.text);
  } catch (const std::exception&) {
    // The creation below reports the real failure.
  }
  if (normalized.GetFileName() == ".") {
    return;
  }
  if (const platform::Error error = platform::MakeDirectory(normalized.text)) {
    // Another thread or process may have made it in the meantime: the folder
    // is there, which is all the caller asked for.
    if (error.code == platform::kAlreadyExists && !platform::GetFileInfo(normalized.text, info) &&
        info.isDirectory) {
      return;
    }
    throw ZYLInsException("CreateDirectory - " + path, error);
  }
}

void ZYLInsFile::Delete(const std::string& path) {
  if (path.empty()) {
    throw ZYLInsException("Delete - empty path");
  }
  int type = 0;
  try {
    type = GetType(path);
  } catch (const std::exception&) {
    return;
  }
  DeleteByType(path, type);
}

bool ZYLInsFile::Exists(const std::string& path) { return !path.empty() && platform::PathExists(path); }

std::uint64_t ZYLInsFile::GetFileSize(const std::string& path) {
  if (!Exists(path)) {
    throw ZYLInsException("GetFileSize - " + path + " does not exist.");
  }
  if (!(GetType(path) & kFile)) {
    throw ZYLInsException("GetFileSize - " + path + " is not a file.");
  }
  platform::FileInfo info;
  if (const platform::Error error = platform::GetFileInfo(ZYLInsPath(path).text, info)) {
    throw ZYLInsExceptionErrno("GetFileSize - Cannot stat " + path, error.errnoValue);
  }
  return info.size;
}

ZYLInsFileTimes ZYLInsFile::GetTime(const std::string& path) {
  platform::FileInfo info;
  if (const platform::Error error = platform::GetFileInfo(path, info)) {
    throw ZYLInsExceptionErrno("GetTime - " + path, error.errnoValue);
  }
  return ZYLInsFileTimes{info.accessTime, info.modifyTime, info.createTime};
}

int ZYLInsFile::GetType(const std::string& path) {
  if (path.empty()) {
    throw ZYLInsException("GetType - empty path");
  }
  platform::Error error;
  const int type = TypeOf(path, error);
  if (error) {
    throw ZYLInsException("GetType - " + path, error);
  }
  return type;
}

bool ZYLInsFile::IsDirectory(const std::string& path) { return (GetType(path) & kDirectory) != 0; }

void ZYLInsFile::Rename(const std::string& source, const std::string& destination) {
  if (source.empty()) {
    throw ZYLInsException("Rename - empty source path");
  }
  if (destination.empty()) {
    throw ZYLInsException("Rename - empty destination path");
  }
  const std::string what = "MoveFile - " + source + " to " + destination;
  const platform::Error error = platform::RenameNoReplace(source, destination);
  if (!error) {
    return;
  }
  if (error.errnoValue != EXDEV) {
    throw ZYLInsException(what, error);
  }
  // Another file system: copy, then delete the source. The destination must
  // not exist, as for a rename; a failed copy leaves no partial destination.
  platform::FileInfo existing;
  if (!platform::GetFileInfo(destination, existing, false)) {
    throw ZYLInsException(what, platform::Error{platform::kAlreadyExists, EEXIST});
  }
  try {
    // Exclusive: a file made at the destination in the meantime is not replaced.
    CopyAny(source, destination, true);
  } catch (const std::exception&) {
    try {
      Delete(destination);
    } catch (const std::exception&) {
      // The copy's own failure is the one to report.
    }
    throw;
  }
  Delete(source);
}

void ZYLInsFile::OpenIn(std::ifstream& stream, const std::string& path) {
  stream.open(ZYLInsPath::ToLongPath(path), std::ios::in | std::ios::binary);
}

void ZYLInsFile::OpenOut(std::ofstream& stream, const std::string& path) {
  stream.open(ZYLInsPath::ToLongPath(path), std::ios::out | std::ios::trunc | std::ios::binary);
}

std::unique_ptr<ZYLInsDirIterator> ZYLInsDirIterator::Open(const std::string& folder, int filter, bool followLink) {
  const ZYLInsPath normalized(folder);
  if (normalized.IsEmpty()) {
    throw ZYLInsException("FindFirstFile - Path is empty");
  }
  std::unique_ptr<ZYLInsDirIterator> it(new ZYLInsDirIterator(normalized.text, filter));
  if (!platform::ListDirectory(folder, it->names_, followLink)) {
    it->atEnd_ = false;
    it->Next();
  }
  return it;
}

void ZYLInsDirIterator::Next() {
  while (next_ < names_.size()) {
    const std::string& name = names_[next_++];
    const std::string path = JoinEntryPath(folder_, name);
    platform::Error error;
    const int type = TypeOf(path, error);
    // An entry that vanished since the listing is passed over.
    if (!error && (type & filter_) != 0) {
      name_ = name;
      path_ = path;
      type_ = type;
      return;
    }
  }
  atEnd_ = true;
  name_.clear();
  path_.clear();
  type_ = 0;
}
