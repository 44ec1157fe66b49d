// The lock table: the daemon's only exclusion between launcher functions
// that run at the same time, one process-wide map from lock id to owner name
// behind one mutex, empty at start and never saved.
//
// A non-empty owner name makes an entry re-entrant for that owner; an empty
// name (anonymous) locks the id against everyone, another anonymous caller
// included.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace FunctionalCore {

// Fixed lock ids. Installation ids (the decimal id of an installation) are
// the other ids the table holds.
inline constexpr const char* INSTALL_LOCK = "INSTALL_LOCK";
inline constexpr const char* INSTALL_THREAD_LOCK = "INSTALL_THREAD_LOCK";
inline constexpr const char* SELF_UPDATE_LOCK = "SELF_UPDATE_LOCK";
inline constexpr const char* UNINSTALL_LOCK_ID = "UNINSTALL_LOCK_ID";

// Takes `id` for `name`: true when it was free, or held by this same
// non-empty name. False for an empty id.
bool Lock(const std::string& id, const std::string& name);
// Whether `id` is held against this caller: false when free or held by this
// same non-empty name. False for an empty id.
bool IsLocked(const std::string& id, const std::string& name);
// Removes `id` whoever holds it; true when an entry was removed.
bool Release(const std::string& id);
// True while an install, an installer monitor or a self-update holds its
// lock, whatever the owner's name, and while an installer recorded as the
// owner of a strongbox entry runs (one a previous daemon started included).
bool IsBlockingOperationsAreRunning();

// When a launcher function counts as busy (refused with 100).
enum class BusyRule {
  kSelfUpdateLocked,         // SELF_UPDATE_LOCK is locked
  kBlocking,                 // blocking operations run (a recorded installer included)
  kBlockingOrUninstall,      // blocking operations run, or UNINSTALL_LOCK_ID is locked
  kInstalling,               // blocking operations run, or an update program runs
  kReinstalling,             // kInstalling, or UNINSTALL_LOCK_ID is locked
  kUninstallLocked,          // UNINSTALL_LOCK_ID is locked
  kAnyEntry,                 // the table holds any entry at all, or a recorded installer runs
  kNever,
};

// Ids taken for a launcher function, released in the order they were taken
// when the object goes, however the function ends. Movable, not copyable.
class HeldLocks {
 public:
  HeldLocks() = default;
  ~HeldLocks();
  HeldLocks(HeldLocks&& other) noexcept;
  HeldLocks& operator=(HeldLocks&& other) noexcept;
  HeldLocks(const HeldLocks&) = delete;
  HeldLocks& operator=(const HeldLocks&) = delete;

  // Releases now (once).
  void ReleaseAll();

 private:
  friend bool TryBegin(BusyRule rule, const std::vector<std::string>& ids, HeldLocks& held);
  std::vector<std::string> ids_;
};

// The busy test of `rule` and the taking of `ids` (anonymously, in order) as
// one step under the table's mutex, so two functions that arrive together
// cannot both pass the test. False, with nothing taken, when busy or when an
// id is held already.
bool TryBegin(BusyRule rule, const std::vector<std::string>& ids, HeldLocks& held);

// One id held anonymously for the life of the guard (a worker's installation
// id). Taken() says whether the lock was obtained; only then is it released.
class ScopedLock {
 public:
  explicit ScopedLock(std::string id);
  ~ScopedLock();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  bool Taken() const { return taken_; }

 private:
  std::string id_;
  bool taken_;
};

// Set by the self-update worker once it has started the update program;
// never cleared while the daemon runs.
extern std::atomic<bool> gUpdateStarted;

// The update program the self-update started: while it runs, or while any
// update program holds the update marker (one a previous daemon run
// started), no installation starts (BusyRule::kInstalling).
void NoteUpdateProgram(std::uint32_t pid);
bool IsUpdateRunning();

// The table's dump ("id=name, id=name"), for tests and logs.
std::string DumpLocks();
// Empties the table, as at process start (tests only).
void ClearLocksForTests();

}  // namespace FunctionalCore
