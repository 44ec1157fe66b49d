// Reading a tree of files that others may have changed (an installation's log
// folder, a folder a daemon writes), for copying its files somewhere a person
// will read them, as an archive for support: nothing in the tree may lead the
// reader outside it.
//
// A walk starts at a folder opened by its path (links on that path are
// followed: it is named by the system's own configuration). Everything below
// is opened relative to its folder's descriptor without following a link and
// without blocking, and checked through its own descriptor: a link in the
// tree is never entered nor read, a FIFO or a device never blocks the reader,
// and a folder swapped for a link during the walk is refused at its open.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

// What an entry of a folder is, as the entry itself (never a link's target).
enum class TreeEntryKind { kFolder, kRegularFile, kLink, kOther };

// A regular file of the tree, open for reading.
class TreeFile {
 public:
  bool IsOpen() const { return fd_.IsValid(); }
  // The size fstat reported when the file was opened.
  std::uint64_t Size() const { return size_; }
  // Reads up to `size` bytes; `got` 0 at the end of the file.
  Error Read(char* buffer, std::size_t size, std::size_t& got);

 private:
  friend class TreeFolder;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// A folder of the tree, open for listing and for opening its entries.
class TreeFolder {
 public:
  TreeFolder() = default;
  TreeFolder(TreeFolder&&) noexcept = default;
  TreeFolder& operator=(TreeFolder&&) noexcept = default;
  TreeFolder(const TreeFolder&) = delete;
  TreeFolder& operator=(const TreeFolder&) = delete;

  // Opens the folder where a walk starts (links on the path are followed).
  // A missing path gives kFileNotFound, one that is no folder kPathNotFound.
  static Error Open(const std::string& path, TreeFolder& folder);

  bool IsOpen() const { return dir_ != nullptr; }

  // The next entry, "." and ".." skipped, in the order the file system
  // keeps them, with its kind; kNoMoreFiles at the end.
  Error Next(std::string& name, TreeEntryKind& kind);

  // Opens the entry `name` as a folder / as a regular file. A link in its
  // place gives kFileNotFound for a file and kPathNotFound for a folder (it is
  // never followed), and so does anything else of the wrong kind.
  Error OpenFolder(const std::string& name, TreeFolder& folder) const;
  Error OpenFile(const std::string& name, TreeFile& file) const;

 private:
  struct Closer {
    void operator()(DIR* dir) const;
  };
  static Error Adopt(int fd, TreeFolder& folder);
  std::unique_ptr<DIR, Closer> dir_;
};

}  // namespace platform
