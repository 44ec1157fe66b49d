// Safe unpacking of zip archives (libarchive), for media that come from
// outside: the archive is untrusted, the unpacking process may be root.
//
// Rules, each checked for every entry before anything is written and again
// while writing:
//   - the zip format only (no other archive format, no outer filter);
//   - a "\" in a name is a separator; empty and "." components are dropped;
//     absolute names, drive prefixes ("C:"), any ".." component, control
//     characters, names that are not UTF-8, components above 255 bytes,
//     names above 1024 bytes and trees deeper than 64 are refused;
//   - a path given twice, two paths that differ only in (ASCII) case, and a
//     file where another entry needs a folder (or the reverse) are refused;
//   - only regular files and folders: links, hard links, devices, FIFOs and
//     sockets are refused, and so are setuid, setgid and sticky bits;
//   - encrypted entries, unknown methods, CRC errors and a body longer than
//     its entry declares fail the whole unpack;
//   - caps on the entry count, the total size, and the total size against
//     the archive's own size (archive bombs);
//   - caps on the work the names make, checked before anything is written:
//     the central directory's size, the total bytes of all names, the
//     folders the tree needs, and the folder look-ups of all entries
//     together (each entry's depth, summed); the central directory is read
//     in pieces and the names are kept once each, in a compact table, so
//     the check's memory stays linear in the names' bytes;
//   - the free space of the target's file system (platform/disk_space.h)
//     must hold the entries' declared sizes and a block for each entry,
//     checked before anything is written (kDiskFull otherwise);
//   - nothing of the archive's owner or times is kept: folders are 0755,
//     files 0644, or 0755 when the entry's owner-execute bit is set.
// Files are written through folder descriptors, never following a link, into
// a fresh private folder beside the target, which is renamed into place only
// when the whole archive was unpacked: a failed unpack leaves no target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// The caps admit media of two million files in as many folders, with names
// of 128 bytes on average.
struct ZipLimits {
  std::uint64_t maxArchiveBytes = 32ull << 30;
  std::uint64_t maxEntries = 2000000;
  std::uint64_t maxTotalBytes = 16ull << 30;
  // The unpacked total may reach ratio times the archive's size, and at
  // least ratioFloorBytes.
  std::uint64_t maxRatio = 200;
  std::uint64_t ratioFloorBytes = 64ull << 20;
  std::size_t maxNameBytes = 1024;
  std::size_t maxComponentBytes = 255;
  std::size_t maxDepth = 64;
  std::uint64_t maxDirectoryBytes = 512ull << 20;
  std::uint64_t maxTotalNameBytes = 256ull << 20;
  std::uint64_t maxFolders = 2000000;
  std::uint64_t maxTotalDepth = 1ull << 26;
};

// What each entry is counted to take beyond its declared bytes: a folder,
// and a file's last block, take a whole block of the file system.
constexpr std::uint64_t kUnpackBlockBytes = 4096;

struct ZipReport {
  std::uint64_t entries = 0;   // files and folders unpacked
  std::uint64_t bytes = 0;     // bytes of file bodies written
  // The free space the unpack needs: the entries' declared bytes and a
  // kUnpackBlockBytes for each entry.
  std::uint64_t neededBytes = 0;
  bool empty = false;          // the archive holds no entry
  bool completedMeanwhile = false;  // another unpack put the target in place first
  std::string reason;          // why the unpack failed, for the log
};

// Whether `name` is the name of an unpack's private folder (beside its
// target, until the unpack completes): what an unpack that was killed leaves.
bool IsPartialUnpackName(const std::string& name);

// The name's components after the rules above, or false with the reason.
bool SplitZipEntryName(const std::string& name, const ZipLimits& limits, std::vector<std::string>& components,
                       std::string& reason);

// Unpacks the archive at `archive` to the folder `target`, which must not
// exist yet and whose parent must exist. On success the target holds the
// whole tree (or, with completedMeanwhile, the tree another unpack of the
// same target finished first). On failure nothing is left at the target and
// beside it; `report.reason` says why (kInvalidData for a refused archive,
// kFileNotFound for a missing one, kDiskFull when the target's file system
// has too little free space or fills meanwhile, the system's error
// otherwise).
Error ExtractZipArchive(const std::string& archive, const std::string& target, const ZipLimits& limits,
                        ZipReport& report);

}  // namespace platform
