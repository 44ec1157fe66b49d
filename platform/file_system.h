// Files and folders: the calls the launcher's file layer needs, on native
// POSIX paths (UTF-8). Failures are reported as platform::Error (the Windows
// number the callers compare, plus the errno behind it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

// What stat reports about a path.
struct FileInfo {
  bool isDirectory = false;
  bool isRegular = false;
  bool isSymlink = false;  // only when the link itself was examined
  std::uint64_t size = 0;
  std::uint32_t permissions = 0;  // the mode's permission bits (07777)
  std::uint32_t owner = 0;        // the owning account
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Seconds and nanoseconds since 1970-01-01 UTC.
  std::int64_t accessTime = 0;
  std::int64_t accessNanoseconds = 0;
  std::int64_t modifyTime = 0;
  std::int64_t modifyNanoseconds = 0;
  // Birth time where the file system records it, else the status-change time.
  std::int64_t createTime = 0;
};

// stat (followLinks) or lstat of the path.
Error GetFileInfo(const std::string& path, FileInfo& info, bool followLinks = true);

// True when the path exists; links are followed (access with F_OK).
bool PathExists(const std::string& path);

// Access test for the process's effective user and groups (read, write,
// execute as asked); success when every asked right is granted.
Error CheckAccess(const std::string& path, bool read, bool write, bool execute);

// mkdir with mode 0777 (less the umask).
Error MakeDirectory(const std::string& path);
// rmdir.
Error RemoveDirectory(const std::string& path);
// unlink (also removes a link itself, never its target).
Error RemoveFile(const std::string& path);
// Removes a path and, for a folder, everything in it. Every folder is opened
// relative to its parent's descriptor without following a link, so a tree that
// another account can change while it is being removed never leads the walk
// out of it: a link anywhere in it, in its own place too, is removed as a link.
// Another file system mounted inside the tree, or a bind mount, is never
// entered: it stays with the folders on the way to it, and the removal ends
// with kBusy after removing everything else. Any depth is removed: the walk
// keeps its own stack, not the call stack, and a bounded number of open
// folders. A missing path is success; otherwise the first failure is returned
// with everything else removed.
Error RemoveTree(const std::string& path);
// The same for the entry `name` of the folder open at `parent`.
Error RemoveTreeAt(int parent, const std::string& name);
// Removes the files and links directly in a folder and leaves its
// sub-folders. The folder is opened without following a link (a link in its
// place is refused) and its entries are removed relative to it, so swapping
// it for a link meanwhile never leads out of it. Names are bytes.
Error RemoveFilesIn(const std::string& path);
// Creates an empty file with exactly the permission bits `mode` (the umask
// does not apply); an existing path, a link included, is left as it is
// (kAlreadyExists).
Error CreateEmptyFile(const std::string& path, std::uint32_t mode);

// Renames without ever replacing an existing destination (renameat2 with
// RENAME_NOREPLACE). Where the file system lacks that flag, a file is moved by
// link and unlink and a folder by a checked rename. Across file systems the
// result is kNotSupported (EXDEV): the caller copies and deletes.
Error RenameNoReplace(const std::string& source, const std::string& destination);

// Names of the entries of a folder (without "." and ".."), in byte order.
// With `followLink` false, a path whose last element is a link is refused
// (ENOTDIR) instead of listing the link's target.
Error ListDirectory(const std::string& path, std::vector<std::string>& names, bool followLink = true);

// The step at which CopyFileData failed.
enum class CopyStep {
  kSource,                 // the source could not be opened or read
  kSourceNotRegular,       // the source is a link, folder, FIFO, socket or device
  kDestination,            // the destination could not be opened, written or closed
  kDestinationNotRegular,  // something other than a regular file is at the destination
  kSameFile,               // source and destination are the same file
  kDestinationNotOwn,      // the destination exists and belongs to another account
  kTimes,                  // the times could not be set
  kSourceGrew,             // the source is longer than it was measured
};

// Copies one regular file with its access and modification times (unless
// the source's access time is 0). Both files are opened without following a
// link and without blocking (O_NOFOLLOW|O_NONBLOCK), each folder on their
// paths walked with openat(O_NOFOLLOW) so no element of either path may be a
// link, and checked through their descriptors before a byte moves: a copy run
// as root never reads a FIFO or a device, never reads through a link and never
// writes through one. The destination is created with the source's
// permission bits (less set-id bits and the umask) or, when it is a regular
// file of the process's own account, truncated (one of another account is
// refused: kDestinationNotOwn); with `exclusive` it must not exist yet. Short writes are continued; a read error is an
// error, never a short copy. The copy takes no more than the size fstat
// measured when the source was opened: a source with more bytes than that at
// its end (grown meanwhile) is refused (kSourceGrew), so a file another
// account can write never makes the copy longer than what was measured. A
// destination created here is left as it is on failure.
Error CopyFileData(const std::string& source, const std::string& destination, bool exclusive, CopyStep& failed);

// CopyFileData that hands every block it has read from the source, in order,
// to `observe` before writing it (one read of the data serves the copy and,
// say, a digest of exactly the bytes copied). A source that measures more
// than `maxBytes` when it is opened (the size its caller measured before,
// say to check the free space) is refused before anything is written.
Error CopyFileData(const std::string& source, const std::string& destination, bool exclusive, CopyStep& failed,
                   const std::function<void(const char* data, std::size_t size)>& observe,
                   std::uint64_t maxBytes = UINT64_MAX);

// A regular file opened by a path that outside input can influence (a medium,
// a report path). The last component is never followed when it is a link, the
// open never blocks (a FIFO or a device in the file's place), and the object
// opened is checked with fstat to be a regular file: every later read or write
// goes through that descriptor, so it acts on exactly the file examined.
// A link, a missing file and an object that is not a regular file give
// kFileNotFound; other failures their errno's number.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(RegularFile&& other) noexcept = default;
  RegularFile& operator=(RegularFile&& other) noexcept = default;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  static Error OpenForReading(const std::string& path, RegularFile& file);
  // Creates the file (mode 0644 less the umask) or empties the existing one,
  // once it has been checked to be a regular file.
  static Error OpenForWriting(const std::string& path, RegularFile& file);

  bool IsOpen() const { return fd_.IsValid(); }
  // What fstat said of the file when it was opened.
  const FileInfo& Info() const { return info_; }
  // Reads up to `size` bytes; `got` 0 at the end of the file.
  Error Read(char* buffer, std::size_t size, std::size_t& got);
  // Reads up to `size` bytes at `offset` without moving the position Read
  // reads from; `got` 0 at or beyond the end of the file.
  Error ReadAt(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& got);
  // Writes every byte, continuing short writes.
  Error WriteAll(const char* data, std::size_t size);
  // Closes now and reports the close's own failure (a delayed write error).
  Error Close();

 private:
  static Error Open(const std::string& path, bool forWriting, RegularFile& file);
  UniqueFd fd_;
  FileInfo info_;
};

// A file written only at its end (a log). Opening creates a missing file with
// exactly the permission bits `mode` (CreateEmptyFile), whoever deleted it
// and whenever it is opened again, and appends to an existing one. A write
// that fails is undone by cutting the file back to the end it had before
// that write, as fstat on the descriptor measured it: a file cut shorter from
// outside (truncate, logrotate's copytruncate) is never lengthened with a
// hole of NUL bytes.
class LogFile {
 public:
  LogFile() = default;
  LogFile(LogFile&& other) noexcept = default;
  LogFile& operator=(LogFile&& other) noexcept = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  static Error Open(const std::string& path, std::uint32_t mode, LogFile& file);

  bool IsOpen() const { return fd_.IsValid(); }
  // The file's size now (fstat on the descriptor).
  Error Size(std::uint64_t& size) const;
  // Appends every byte; on a failure, what this call wrote in part is cut
  // off again (the file keeps its size from before the call, or a smaller
  // one an outside cut gave it meanwhile).
  Error Append(const char* data, std::size_t size);
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
};

// Reads a whole regular file as RegularFile opens it; a file of more than
// maxBytes is refused (kInsufficientBuffer) before anything is read.
Error ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::string& content);

// The non-empty elements of a path, in order ("/a//b/" gives "a", "b").
std::vector<std::string> PathElements(const std::string& path);

// The absolute path without links, "." or ".." that a path leads to
// (realpath); the file must exist.
Error ResolvePath(const std::string& path, std::string& resolved);

// Sets the access and modification times of a path (links are followed).
Error SetFileTimes(const std::string& path, std::int64_t accessTime, std::int64_t accessNanoseconds,
                   std::int64_t modifyTime, std::int64_t modifyNanoseconds);

}  // namespace platform
