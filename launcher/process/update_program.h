// The update program the daemon started: the copy of its helper that installs
// the launcher's package as root and ends the update. It is known by its id
// and start time, so a record of it never names another process.
//
// The record is also kept in the runtime folder ("Orvalon_UPDATE_PROGRAM",
// the daemon's own file, mode 0600): the package's maintainer scripts restart
// the daemon while the update program runs, and the restarted daemon reads
// the record back as long as the update marker "Orvalon_UPDATE_MUTEX" is
// held, so it still knows which process may end the update.
#pragma once

#include <cstdint>
#include <optional>

namespace UpdateProgram {

// The update marker: a named object held by the update program for its whole
// run, looked at by the daemon (platform/named_lock.h).
inline constexpr const char* kMarker = "Orvalon_UPDATE_MUTEX";

// Records the running process `pid` as the update program; false when it
// runs no more.
bool Note(std::uint32_t pid);

// The id of the update program while it runs: the one this daemon noted,
// else, while the marker is held, the one the record in the runtime folder
// names, else the one a strongbox owner record names (the runtime folder
// does not outlive a restart of the unit; the strongbox does). A handle opened on the id is the update program's when IsRunning
// still holds after it was opened.
std::optional<std::uint32_t> Running();
bool IsRunning(std::uint32_t pid);

// Forgets the update program and removes the record.
void Forget();

// Test support: forgets what this process noted, keeping the record (a
// daemon as it starts).
void ForgetInMemoryForTests();

}  // namespace UpdateProgram
