// The support archive of the logs: one file holding the launcher's logs and
// traces and the logs of every installed product, a POSIX ustar archive
// compressed as one gzip stream. The Options window chooses the file and
// calls Open, then Collect, then lets the object go (which closes it).
//
// What is collected, from the daemon's data folder D (its "data.dir" base,
// else /var/lib, + "/Quorvane/Orvalon"), entries named relative to a base:
//   D/logs                                  base D
//   D/InternalData/InstallerInputFiles      base D/InternalData
//   D/InternalData/ZYLSysTrace              base D/InternalData
//   <installation>/InstallData/log          base: the installation's parent
//     for every installation the registry lists, in its order.
//
// Rules of the walk (the archive goes to support, so it must hold only what
// these folders hold): the base is opened by its path; every folder and file
// below it is opened relative to its folder without following a link, so a
// link anywhere in the tree (a loop, or a link to a private file of the user)
// is neither entered nor packed. Only regular files get entries; folders
// deeper than kMaxArchiveDepth below their base are left out, each with one
// line on standard error.
//
// Entries: a 512-byte ustar header (mode 0644, owner and group 0 "root",
// time 0), the file's bytes, zero bytes up to a multiple of 512; two zero
// blocks end the archive. The header's name is the file's own name and its
// prefix the folder relative to the base; when either does not fit (100 and
// 155 bytes) the relative path is split at another "/" as ustar allows, and
// when no split fits, or the file has 8 GiB or more (the size field's 11
// octal digits), the file is left out with one line on standard error. The
// data written always equals the size in the header: the size is the one the
// opened file has, a file that shrinks meanwhile is padded with zero bytes
// and one that grows is cut there.
//
// The archive is written with mode 0600 (it holds the user's logs), never
// through a link at its path. Failures are silent but for the lines named
// here: "Cannot open " + path when the archive cannot be created, "Cannot
// write " + path when writing or finishing it fails, and "Left out of the
// archive (reason): " + the relative path for each file or folder left out.
// An archive that could not be written whole (a full disk, a read-only
// folder) is removed, as a cancelled one is: a broken file is no archive;
// Failure then tells why, for the window to show.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

namespace platform {
class TreeFolder;
}

namespace systray {

constexpr std::size_t kTarBlockSize = 512;
// The size field holds 11 octal digits: files of 8 GiB and more do not fit.
constexpr std::uint64_t kTarMaxFileSize = 077777777777ULL;
// Folders below a base that are still walked.
constexpr int kMaxArchiveDepth = 64;
// The archive's bytes are gathered into blocks of this size before they go
// to the compressor (and the compressor's own buffers are of this size).
constexpr std::size_t kArchiveBufferSize = 64 * 1024;

// Where an entry's relative path goes in a ustar header.
struct TarName {
  std::string prefix;  // at most 155 bytes
  std::string name;    // 1 to 100 bytes
};

// The header's name and prefix for a file `fileName` in the folder
// `folder` (relative to the base, "/"-separated, empty for the base itself):
// the folder as prefix and the file's name as name when both fit, else a
// split of the whole relative path at the last "/" that makes both fit;
// nothing when none does.
std::optional<TarName> SplitTarName(const std::string& folder, const std::string& fileName);

// The 512-byte header of a regular file, checksum included.
std::array<unsigned char, kTarBlockSize> BuildTarHeader(const TarName& name, std::uint64_t size);

class LogsArchive {
 public:
  // The daemon's data folder as the programs beside this one find it.
  LogsArchive();
  // Another data folder (D above).
  explicit LogsArchive(std::string dataFolder);
  ~LogsArchive();
  LogsArchive(const LogsArchive&) = delete;
  LogsArchive& operator=(const LogsArchive&) = delete;

  // Closes an open archive, then creates the file at `path` (nothing for an
  // empty path). "Cannot open " + path on standard error when it fails.
  void Open(const std::string& path);
  // Writes the whole archive: the folder table, each installation's log
  // folder, the two zero blocks.
  void Collect();
  // Adds every regular file below `folder`, named relative to `base`; the
  // folder must lie below the base (else nothing is added). Missing or
  // unreadable folders add nothing.
  void AddDirectory(const std::string& folder, const std::string& base);
  // Adds the one file `fileName` of the folder `filePath`'s parent, named
  // relative to `base` (the same rules).
  void WriteTarHeader(const std::string& filePath, const std::string& base, const std::string& fileName);
  // Finishes the gzip stream and closes the file; true when every byte was
  // written. Nothing when no archive is open (false when the last Open
  // failed). The destructor closes too. A cancelled archive, or one that
  // could not be written whole, is closed and its file removed (false).
  bool Close();
  // Why the last archive was not written: "Cannot open " or "Cannot write "
  // + its path + ": " + the system's reason; empty when nothing failed (a
  // cancelled archive is no failure).
  const std::string& Failure() const { return failure_; }
  // From any thread: the walk stops at its next file or chunk, nothing more
  // is written or opened, and Close removes the file, so no partial archive
  // is left.
  void Cancel() { cancelled_.store(true); }

  bool IsOpen() const { return file_ != nullptr; }
  const std::string& DataFolder() const { return dataFolder_; }

 private:
  void Walk(platform::TreeFolder& folder, const std::string& relative, int depth);
  void AddFile(const platform::TreeFolder& folder, const std::string& relative, const std::string& fileName,
               const std::string& shownPath);
  void Write(const void* data, std::size_t size);
  void WriteZeros(std::size_t count);
  void Flush();

  std::string dataFolder_;
  std::string path_;      // the open archive's path, for messages
  gzFile file_ = nullptr;
  bool failed_ = false;   // a write to the compressor failed
  std::string reason_;    // the system's reason for the first failed write
  std::string failure_;
  std::atomic<bool> cancelled_{false};
  std::vector<unsigned char> buffer_;
};

}  // namespace systray
