// Files and folders: the calls the launcher's file layer needs, on native
// POSIX paths (UTF-8). Failures are reported as platform::Error (the Windows
// number the callers compare, plus the errno behind it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// What stat reports about a path.
struct FileInfo {
  bool isDirectory = false;
  bool isRegular = false;
  bool isSymlink = false;  // only when the link itself was examined
  std::uint64_t size = 0;
  std::uint32_t permissions = 0;  // the mode's permission bits (07777)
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

// Renames without ever replacing an existing destination (renameat2 with
// RENAME_NOREPLACE). Where the file system lacks that flag, a file is moved by
// link and unlink and a folder by a checked rename. Across file systems the
// result is kNotSupported (EXDEV): the caller copies and deletes.
Error RenameNoReplace(const std::string& source, const std::string& destination);

// Names of the entries of a folder (without "." and ".."), in byte order.
Error ListDirectory(const std::string& path, std::vector<std::string>& names);

// Copies the bytes of one file. The destination is created with the source's
// permission bits (less set-id bits and the umask) or truncated. Short writes
// are continued; a read error is an error, never a short copy. On failure
// `sourceFailed` tells whether the source (open, read) or the destination
// (open, write, close) failed; a destination created here is left as it is.
Error CopyFileData(const std::string& source, const std::string& destination, bool& sourceFailed);

// Sets the access and modification times of a path (links are followed).
Error SetFileTimes(const std::string& path, std::int64_t accessTime, std::int64_t accessNanoseconds,
                   std::int64_t modifyTime, std::int64_t modifyNanoseconds);

}  // namespace platform
