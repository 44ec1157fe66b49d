/*
 * Keeps a process-wide table of ids in use, each with an optional holder name, and decides whether
 * an operation may start. TryBegin collects the facts from outside the table, then tests the busy
 * rule and adds its ids under one hold of the mutex, and HeldLocks gives those ids back when it is
 * destroyed. Lock, Release and ScopedLock work on single ids without any busy rule. Helpers whose
 * names end in Locked expect the caller to hold gLocksMutex, which is not recursive, so they must
 * not call the public functions.
 */
#include "launcher/functions/lock_table.h"

#include <map>
#include <mutex>
#include <utility>

#include "launcher/core/logger.h"
#include "launcher/foundation/strongbox.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/process/update_program.h"
#include "platform/named_lock.h"

namespace FunctionalCore {

// Atomic, so threads can read and set it without taking gLocksMutex.
std::atomic<bool> gUpdateStarted{false};

namespace {

// gLocks is guarded by gLocksMutex; every operation holds it from its look-up
// to its last log line. No operation calls another while holding it.
std::map<std::string, std::string> gLocks;
std::mutex gLocksMutex;

// The named object an update program holds while it runs.
constexpr const char* kUpdateMarker = "Orvalon_UPDATE_MUTEX";

std::string DumpLocked() { return ToolBox::JoinKeyValues(gLocks, ", "); }

// Tells whether the entry shuts out a caller using this name. With an entry held as "n", asking
// with "n" gives false, while "m" or "" gives true; an entry without a name shuts out everyone.
bool IsLockedLocked(const std::string& id, const std::string& name) {
  const auto found = gLocks.find(id);
  if (found == gLocks.end()) return false;
  return found->second.empty() || found->second != name;
}

// What the busy rules learn outside the table (the strongbox's owner
// records, the update marker, running processes), gathered before the
// table's mutex is taken.
struct Outside {
  // An installer recorded as the owner of a strongbox entry runs: one this
  // daemon's monitor watches, or one a previous daemon started before it
  // died, which no lock of this table knows.
  bool installerRuns = false;
  // Looked up only for kInstalling and kReinstalling; under other rules false means "not asked".
  bool updateRuns = false;
};

Outside Gather(BusyRule rule) {
  Outside outside;
  // These rules depend on the table alone or on nothing, so the outside look-ups are skipped.
  if (rule == BusyRule::kSelfUpdateLocked || rule == BusyRule::kUninstallLocked || rule == BusyRule::kNever) {
    return outside;
  }
  outside.installerRuns = ToolBox::Security::RunningInstaller().has_value();
  if (rule == BusyRule::kInstalling || rule == BusyRule::kReinstalling) outside.updateRuns = IsUpdateRunning();
  return outside;
}

bool IsBlockingLocked(const Outside& outside) {
  // Presence alone counts here, so an entry with a holder name blocks as well. The uninstall lock
  // is not in this list; rules that care about it test it separately.
  for (const char* id : {INSTALL_LOCK, INSTALL_THREAD_LOCK, SELF_UPDATE_LOCK}) {
    if (gLocks.count(id) != 0) return true;
  }
  return outside.installerRuns;
}

bool IsBusyLocked(BusyRule rule, const Outside& outside) {
  switch (rule) {
    case BusyRule::kSelfUpdateLocked:
      return IsLockedLocked(SELF_UPDATE_LOCK, "");
    case BusyRule::kBlocking:
      return IsBlockingLocked(outside);
    case BusyRule::kBlockingOrUninstall:
      return IsBlockingLocked(outside) || IsLockedLocked(UNINSTALL_LOCK_ID, "");
    case BusyRule::kInstalling:
      return IsBlockingLocked(outside) || outside.updateRuns;
    case BusyRule::kReinstalling:
      return IsBlockingLocked(outside) || IsLockedLocked(UNINSTALL_LOCK_ID, "") || outside.updateRuns;
    case BusyRule::kUninstallLocked:
      return IsLockedLocked(UNINSTALL_LOCK_ID, "");
    case BusyRule::kAnyEntry:
      // Even the lock of a single installation makes this rule busy.
      return !gLocks.empty() || outside.installerRuns;
    case BusyRule::kNever:
      return false;
  }
  return false;
}

}  // namespace

bool Lock(const std::string& id, const std::string& name) {
  if (id.empty()) return false;
  std::lock_guard<std::mutex> guard(gLocksMutex);
  bool result = false;
  const auto found = gLocks.find(id);
  if (found == gLocks.end()) {
    gLocks.emplace(id, name);
    Logger::Internal("[FunctionalCore::Lock] Locking this Id: [" + id + (name.empty() ? "" : "<" + name + ">") + "]");
    // Reached only when the id had no entry; the name is stored for later calls to compare with.
    result = true;
  } else if (!found->second.empty() && found->second == name) {
    // Taking an id again under the same non-empty name succeeds but is not counted, so a single
    // Release frees it.
    Logger::Internal("[FunctionalCore::Lock] This Id[" + id + "] is locked with the name [" + name + "]");
    result = true;
  } else {
    Logger::Internal("[FunctionalCore::Lock] This Id[" + id + "] is already locked");
  }
  Logger::Deep("[FunctionalCore::Lock] Current locks: " + DumpLocked());
  return result;
}

// False does not mean that the id is free: the holder asking with its own name gets false too. An
// empty id is never locked.
bool IsLocked(const std::string& id, const std::string& name) {
  if (id.empty()) return false;
  std::lock_guard<std::mutex> guard(gLocksMutex);
  Logger::Internal("[FunctionalCore::IsLocked] test lock stat of : [id:" + id + "/name:" + name + "]");
  bool result = false;
  const auto found = gLocks.find(id);
  if (found == gLocks.end()) {
    Logger::Internal("[FunctionalCore::IsLocked] this Id[" + id + "<" + name + ">] is not locked.");
  } else if (!found->second.empty() && found->second == name) {
    Logger::Internal("[FunctionalCore::IsLocked] This Id[" + id + "] is currently locked with the name [" + name +
                     "].");
  } else {
    Logger::Internal("[FunctionalCore::IsLocked] This Id[" + id + "] is currently locked.");
    result = true;
  }
  Logger::Deep("[FunctionalCore::IsLocked] Current locks: " + DumpLocked());
  return result;
}

bool Release(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard<std::mutex> guard(gLocksMutex);
  const bool erased = gLocks.erase(id) != 0;
  if (erased) {
    Logger::Internal("[FunctionalCore::Release] Releasing this Id: [" + id + "]");
  } else {
    Logger::Internal("[FunctionalCore::Release] This Id [" + id + "] was not locked");
  }
  Logger::Deep("[FunctionalCore::Release] Current locks: " + DumpLocked());
  return erased;
}

// The answer may be outdated once the mutex is released; TryBegin is the call that tests and locks
// in one step.
bool IsBlockingOperationsAreRunning() {
  Logger::Internal("[FunctionalCore::IsBlockingOperationsAreRunning] Are there some locks?");
  const Outside outside = Gather(BusyRule::kBlocking);
  std::lock_guard<std::mutex> guard(gLocksMutex);
  Logger::Deep("[FunctionalCore::IsBlockingOperationsAreRunning] Current locks: " + DumpLocked());
  return IsBlockingLocked(outside);
}

void NoteUpdateProgram(std::uint32_t pid) { UpdateProgram::Note(pid); }

bool IsUpdateRunning() {
  if (UpdateProgram::Running()) return true;
  try {
    // Reached when UpdateProgram reports nothing running; an exception from this look-up counts as
    // no update.
    return platform::IsNamedObjectHeld(kUpdateMarker);
  } catch (...) {
    return false;
  }
}

bool TryBegin(BusyRule rule, const std::vector<std::string>& ids, HeldLocks& held) {
  // Must come before the guard below, because Release takes the same mutex and would deadlock.
  // Locks held from before are given up even if this call is then refused.
  held.ReleaseAll();
  const Outside outside = Gather(rule);
  std::lock_guard<std::mutex> guard(gLocksMutex);
  Logger::Deep("[FunctionalCore::TryBegin] Current locks: " + DumpLocked());
  if (IsBusyLocked(rule, outside)) {
    Logger::Internal("[FunctionalCore::TryBegin] The launcher is busy.");
    return false;
  }
  // Every id is checked before one is added, so a refusal leaves the table unchanged: for "a" and
  // "b" with "b" held, "a" is not added either.
  for (const std::string& id : ids) {
    if (id.empty() || gLocks.count(id) != 0) {
      Logger::Internal("[FunctionalCore::TryBegin] This Id[" + id + "] is already locked");
      return false;
    }
  }
  for (const std::string& id : ids) {
    gLocks.emplace(id, "");
    Logger::Internal("[FunctionalCore::Lock] Locking this Id: [" + id + "]");
  }
  held.ids_ = ids;
  return true;
}

HeldLocks::~HeldLocks() { ReleaseAll(); }

HeldLocks::HeldLocks(HeldLocks&& other) noexcept : ids_(std::exchange(other.ids_, {})) {}

HeldLocks& HeldLocks::operator=(HeldLocks&& other) noexcept {
  // Without this test a self-move would release the object's own locks.
  if (this != &other) {
    ReleaseAll();
    ids_ = std::exchange(other.ids_, {});
  }
  return *this;
}

void HeldLocks::ReleaseAll() {
  // The list is emptied first, so a repeated call releases nothing. The mutex is taken anew for
  // each id, so other threads can see some ids free before the rest.
  const std::vector<std::string> ids = std::exchange(ids_, {});
  for (const std::string& id : ids) Release(id);
}

// Lock reads id_, so id_ must be declared before taken_. With the empty name, taken_ is true only
// if this object added the entry, which keeps the destructor from removing another holder's lock.
ScopedLock::ScopedLock(std::string id) : id_(std::move(id)), taken_(Lock(id_, "")) {}

ScopedLock::~ScopedLock() {
  if (taken_) Release(id_);
}

std::string DumpLocks() {
  std::lock_guard<std::mutex> guard(gLocksMutex);
  return DumpLocked();
}

void ClearLocksForTests() {
  std::lock_guard<std::mutex> guard(gLocksMutex);
  gLocks.clear();
}

}  // namespace FunctionalCore
