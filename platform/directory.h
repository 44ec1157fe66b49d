// Reading a folder one entry at a time (opendir/readdir). Unlike
// ListDirectory (file_system.h), which reads a whole folder and sorts it, a
// reader hands the entries out in the order the file system keeps them, as a
// walk asks for them, so a large folder is never held in memory at once and
// entries added or removed during the walk never disturb it (POSIX leaves it
// open whether such entries are seen).
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

// mkdir with exactly the mode given, less the umask (MakeDirectory of
// file_system.h uses 0777): for folders that must be private from the start.
Error MakeDirectoryWithMode(const std::string& path, std::uint32_t mode);

class DirectoryReader {
 public:
  DirectoryReader() = default;
  DirectoryReader(DirectoryReader&&) noexcept = default;
  DirectoryReader& operator=(DirectoryReader&&) noexcept = default;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Opens the folder (a link to a folder is followed; the open never blocks
  // and the descriptor is closed on exec). A path that is not a folder gives
  // kPathNotFound (ENOTDIR), a missing one kFileNotFound.
  static Error Open(const std::string& path, DirectoryReader& reader);

  bool IsOpen() const { return dir_ != nullptr; }

  // The next entry's name, "." and ".." included (the caller decides what to
  // skip). At the end of the folder the result is kNoMoreFiles; a read error
  // gives its errno's number.
  Error Next(std::string& name);

  void Close() { dir_.reset(); }

 private:
  struct Closer {
    void operator()(DIR* dir) const;
  };
  std::unique_ptr<DIR, Closer> dir_;
};

}  // namespace platform
