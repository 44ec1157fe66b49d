// The launcher programs' everyday file layer. No function lets an exception
// out: failures are logged (through the logger's raw path, which does not
// depend on the daily log file, since the logger itself uses these functions
// while it prepares its file) and answered with false, 0 or an empty value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ToolBox {

class File {
 public:
  // Status tests, links followed. A missing path is answered false silently.
  static bool IsDirectory(const std::string& path);
  static bool IsExisting(const std::string& path);
  static bool IsFile(const std::string& path);
  // A name that Windows would accept as a file name: 1 to 259 bytes, no
  // reserved device name, none of <>:"/\|?* or control characters, not ending
  // in a blank or a dot.
  static bool IsValidFileName(const std::string& name);
  // `out` receives `name` with each of \ / : * ? " < > | replaced by one
  // space; true when something was replaced. Otherwise false, `out` empty.
  static bool CleanFileName(const std::string& name, std::string& out);

  // Appends the names of the folder's entries.
  static bool List(const std::string& folder, std::vector<std::string>& names);
  // Appends the full paths of the tree's entries whose names match the
  // pattern as a whole (every entry without a pattern); folders only with
  // includeFolders; stops at the first match with stopAtFirst.
  static bool ListFileTree(const std::string& folder, std::vector<std::string>& paths,
                           const std::optional<std::string>& pattern = std::nullopt, bool includeFolders = false,
                           bool stopAtFirst = false);

  static bool Copy(const std::string& source, const std::string& destination);
  // Renames; an existing destination is never replaced.
  static bool Move(const std::string& source, const std::string& destination);
  // Removes a file or a whole folder tree; a missing path counts as removed.
  static bool Delete(const std::string& path);

  static bool ReadLines(const std::string& path, std::vector<std::string>& lines);
  static bool WriteLines(const std::string& path, const std::vector<std::string>& lines, bool append);

  static std::uint64_t GetSize(const std::string& path);
  static std::int64_t GetLastWriteTime(const std::string& path);
  static std::string GetParentPath(const std::string& path);

  // Free space for the helper's downloads. The names say KB but the amounts
  // are bytes (the callers were written against these names). The space is
  // that of the file system that will hold the path: its deepest existing
  // element, measured with statvfs, so a folder still to be made and a
  // relative path count where they will be made.
  // True when at least `needed` bytes are available to the user; false when
  // fewer are or the amount cannot be read.
  static bool EnsureFreeSpaceKB(const std::string& path, std::uint64_t needed);
  // Bytes available to the calling user; 0 on failure.
  static std::uint64_t GetFreeSpaceKB(const std::string& path);
  // The last element of the normalised path ("a//b/" gives "b"); empty for
  // an empty path and for "/".
  static std::string GetNormalizedFileName(const std::string& path);
  // MD5 of the file as 32 lower-case hexadecimal digits (the algorithm id is
  // only shown in the log).
  static bool ComputeHash(const std::string& path, int algorithm, std::string& hash);
  // Copies one regular file (as Copy does) and computes, in the same read,
  // the MD5 of the bytes it copied, as ComputeHash writes it. False, with no
  // hash, when the copy failed, also when the source is longer than
  // `maxBytes` (the size its caller measured) or grows while it is copied.
  static bool CopyAndHash(const std::string& source, const std::string& destination, std::string& hash,
                          std::uint64_t maxBytes = UINT64_MAX);

  // Escapes an item for a command line split by the C-runtime rules: n
  // backslashes before a quote character become 2n+1 backslashes and the quote.
  static std::string ProcessPathForCommandLine(const std::string& item, char quote);
  // The item ready to be one argument of a command line: enclosed in the quote
  // character (escaped as above, trailing backslashes doubled) when it is empty
  // or holds a blank, a tab or the quote character; otherwise unchanged.
  static std::string HandlePathForCommandLine(const std::string& item, char quote);

  // Deletes the entries of a folder older than maxAge seconds (0: no age
  // limit), then the oldest ones beyond maxCount (0: no count limit). The
  // entry named `keep` (a file being written) is never deleted and counts as
  // the newest.
  static void CleanOldFilesInFolder(const std::string& folder, int maxCount, double maxAge,
                                    const std::string& keep = "");

  // The machine's processor architecture ("x64", "x86", "ARM64", ...).
  static std::string GetOsArchitecture();
  // The operating system's name and version.
  static std::string GetOsDistribution();
};

}  // namespace ToolBox
