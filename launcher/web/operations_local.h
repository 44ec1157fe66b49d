// Primitives that the daemon runs itself, as its own account. Folder creation
// and the path check are also used by the logger, the well-known folders and
// the strongbox, so they log through the logger's raw path.
#pragma once

#include <cstdint>
#include <string>

namespace Operations {
namespace Local {

// Kinds of path check.
constexpr int kCheckExists = 0;
constexpr int kCheckIsFile = 1;
constexpr int kCheckIsDir = 2;

// Access rights checked for the running process (CheckAccessType).
constexpr int kAccessAny = 0;
constexpr int kAccessAll = 1;  // read, write and execute
constexpr int kAccessRead = 2;
constexpr int kAccessWrite = 3;
constexpr int kAccessExecute = 4;
constexpr int kAccessReadExecute = 5;
constexpr int kAccessReadWrite = 6;
constexpr int kAccessWriteExecute = 7;

// Creates the folder with its missing parents; true when created or already
// there.
bool MakeFolder(const std::string& path);

// True when the path passes the kind's test and the running process holds the
// access rights on it (checked with its effective user and groups).
bool CheckFile(const std::string& path, int kind, int access);

// Unpacking codes.
constexpr int kUnzipDone = 0;
constexpr int kUnzipNoArchive = 1;
constexpr int kUnzipFailed = 2;
// The target's file system has too little free space for what the archive
// declares (or filled meanwhile): nothing was left.
constexpr int kUnzipNoSpace = 3;

// Unpacks the zip archive into `target`. An existing target is deleted
// first; with the option KEEP_MEDIA_UNZIP the target becomes the archive's
// folder in the unpacking cache (the caller's target changes with it), and
// an existing cache folder is used again without unpacking. The archive is
// untrusted: see platform/zip_archive.h for what is refused. A failed unpack
// leaves no target.
int Unzip(const std::string& archive, std::string& target);

// The unpacking cache keeps at most this many archives' folders and bytes;
// beyond either, the folders used least recently go first.
constexpr std::size_t kUnpackCacheMaxFolders = 8;
constexpr std::uint64_t kUnpackCacheMaxBytes = 32ull << 30;

// Removes what killed unpacks left: their private folders in the unpacking
// cache (the daemon's start-up, before any unpack can run).
void RemoveUnpackLeftovers();

// Unpacks the archive into `target`, which does not exist yet: into a fresh
// folder beside it, renamed into place only when complete.
int UnzipInt(const std::string& archive, const std::string& target);

// Posts the message to the window of class `window` on this process's own
// desktop (its user's runtime folder); true when posted. No window of that
// class, or a post the receiver refuses, gives false.
bool PostMessageToWindow(const std::string& window, std::uint32_t message, std::uint64_t wParam,
                         std::int64_t lParam);

}  // namespace Local
}  // namespace Operations
