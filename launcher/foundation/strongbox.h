// The strongbox: a folder beside the daemon's executable, writable only by
// the daemon's account, that holds the daemon's private copies of the files
// it checks and then uses (installation archives, the launcher's update
// package). The daemon checks and uses its own copy, never the user's file.
//
// Each copy lives in a sub-folder of its own, so that two requests for
// sources of the same name never replace each other's checked copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/process_identity.h"

class RosetteRequestInfo;

namespace ToolBox::Security {

// Sets the strongbox path once (the executable's folder + "/DataSafe"),
// reads the SOFT mode (BYPASS_SANDBOX) and the hold delay
// (TVX_LAUNCHER_SECU_HOLD), and creates the folder. False in the per-user
// helper's context or when the executable's folder is unknown.
bool InitStrongboxRepoDirPath();

// The strongbox path; empty when not initialised. With initialise, the
// strongbox is initialised first.
const std::string& GetStrongBoxPath(bool initialise);

// Copies the source into a new sub-folder of the strongbox, through the
// requesting user's helper when the daemon cannot read the source. The path
// of the copy, or nothing.
//
// The source is one regular file (no link, folder, FIFO or device): anything
// else is refused before a byte is written. It is measured once, before it is
// opened, and refused when it is larger than `maxBytes`, the size the caller
// expects (a medium's announced size, a package's size, a signature's
// bound), or than the strongbox's free space less a margin: the source lies
// in a folder of the user's, who could otherwise name a sparse file as large
// as the free space and have root fill its file system. The copy takes no
// more than that measured size.
std::optional<std::string> PutInStrongBox(const RosetteRequestInfo& request, const std::string& source,
                                          std::uint64_t maxBytes);

// PutInStrongBox that also sets `md5` to the MD5 of the bytes the daemon
// copied into its copy (ToolBox::File::ComputeHash's text), computed while
// copying: the copy is read once.
std::optional<std::string> PutInStrongBox(const RosetteRequestInfo& request, const std::string& source,
                                          std::string& md5, std::uint64_t maxBytes);

// The space the strongbox's file system keeps free after a copy: a copy
// that would leave less is refused before it begins.
inline constexpr std::uint64_t kFreeSpaceMargin = 64u << 10;

// Deletes a path inside the strongbox: 1 deleted (or SOFT mode), -1 the
// deletion failed, 0 the path is not inside the strongbox or there is none.
int DeleteFromStrongBox(const std::string& path);

// Empties the strongbox entry by entry (nothing in SOFT mode): every entry is
// deleted but those this process still uses (made and not yet deleted or
// handed over) and those whose owner record names a process that runs. True
// when everything it meant to delete is gone.
bool CleanupStrongBox();

// What the owner of an entry is. A running update program recorded as an
// owner is how any daemon, a restarted one included, knows that an update
// runs (RunningUpdateProgram).
enum class OwnerKind { kInstaller, kUpdateProgram };

// Records that the entry holding `path` belongs to the running process behind
// `process` (an installer or update program that works from it): the entry
// then survives every cleanup, of this daemon or a restarted one, while that
// process runs as the account it ran as when recorded. Only a handle names
// the process: one the daemon started itself, or one it opened after it
// checked that the process is its session user's (ExecutionInfo::Make), so
// no process another account merely names (a helper's answer) is ever
// recorded. False when the path is no entry or the process is gone.
bool RecordOwner(const std::string& path, const platform::ProcessHandle& process,
                 OwnerKind kind = OwnerKind::kInstaller);

// RecordOwner, and this process stops using the entry: it is left to the
// program, and the first cleanup after that program's end deletes it.
bool HandOver(const std::string& path, const platform::ProcessHandle& process, OwnerKind kind);

// Whether the owner record of the entry holding `path` names a process that
// still runs as the account recorded (a record without one, or that cannot be
// read, names none): the test by which the cleanup keeps an entry and the
// busy rule counts an installer.
bool HasRunningOwner(const std::string& path);

// The update program that an owner record names, while it runs; none
// otherwise. The records lie in the strongbox, which outlives the daemon
// and its runtime folder.
std::optional<platform::ProcessIdentity> RunningUpdateProgram();

// The same for an installer: how a daemon restarted while an installer that
// a previous daemon started still runs knows that installer.
std::optional<platform::ProcessIdentity> RunningInstaller();

// Makes a new, empty folder inside the strongbox; its path, or empty.
std::string BuildNewTempFolderPath();

// One copy (or temporary folder) in the strongbox, deleted with the entry
// when deleteOnDestroy is set. Neither copied nor shared.
class StrongBoxEntry {
 public:
  // The copy of the source, as PutInStrongBox makes it.
  StrongBoxEntry(const RosetteRequestInfo& request, const std::string& source, bool deleteOnDestroy,
                 std::uint64_t maxBytes);
  // The same, with `md5` set while copying.
  struct WithMd5 {};
  StrongBoxEntry(const RosetteRequestInfo& request, const std::string& source, bool deleteOnDestroy, WithMd5,
                 std::uint64_t maxBytes);
  StrongBoxEntry();
  ~StrongBoxEntry();
  StrongBoxEntry(const StrongBoxEntry&) = delete;
  StrongBoxEntry& operator=(const StrongBoxEntry&) = delete;

  std::string strongboxPath;
  std::string sourcePath;
  bool deleteOnDestroy = false;
  bool valid = false;
  bool isFile = false;
  std::string md5;  // of the copied bytes, when made WithMd5
};

// Test support: forgets the strongbox path, SOFT mode and hold delay.
void ResetStrongBoxForTests();

}  // namespace ToolBox::Security
