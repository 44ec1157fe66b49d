// Named objects that exist while a process holds them.
//
// The launcher's named mutexes (the self-update marker "Orvalon_UPDATE_MUTEX")
// are files of that name in the runtime folder, locked with
// boost::interprocess::file_lock. The lock goes away with its holder, as a
// named kernel object goes away with its last handle, so a marker left by a
// crashed holder does not count as held.
//
// The locks are POSIX record locks: they belong to a process, not to a file
// descriptor. A process therefore never probes a marker it holds itself.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/runtime_dir.h"

namespace platform {

// True when some process holds the named object `name` (the Windows
// "open existing" of a named mutex succeeds). A missing file, a missing
// runtime folder or a file nobody locks count as not held.
bool IsNamedObjectHeld(const std::string& name);

// The holder side: creates the runtime folder (mode 0755 for root, 0700
// otherwise) and the file (0644), and locks it exclusively for the life of
// the object; when the object goes, it removes the file it locked (never a
// file someone else made in its place) and then lets the lock go. Only a
// holder removes its file: a file held by nobody may be left by a holder
// that was killed, and counts as not held.
class NamedObjectHolder {
 public:
  // Returns null, with `error` set, when the file cannot be made or another
  // process already holds it (kAlreadyExists).
  static std::unique_ptr<NamedObjectHolder> Acquire(const std::string& name, Error& error);
  ~NamedObjectHolder();

  NamedObjectHolder(const NamedObjectHolder&) = delete;
  NamedObjectHolder& operator=(const NamedObjectHolder&) = delete;

 private:
  struct State;
  explicit NamedObjectHolder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
