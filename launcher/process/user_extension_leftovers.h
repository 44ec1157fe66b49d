// The helpers the daemon started, recorded so that a later run can end the
// ones that outlived it, and the check that a process is such a helper.
//
// Each helper the daemon runs has one record in the folder TOKEN: a file
// whose first line is the helper's process id and whose second line is the
// account it runs as. The daemon alone writes there: the folder must belong
// to the daemon's account and be writable by nobody else, or its records
// are neither written nor trusted. A recorded process is killed only when it
// still runs our helper program as the recorded account, so an id that a
// restart handed to another program is left alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.h"

namespace UserExtensionLeftovers {

// Records the running helper `pid` of the account `uid`.
void Record(std::uint32_t pid, std::uint32_t uid);
// Removes the record of `pid`, if any.
void Forget(std::uint32_t pid);
// Kills every recorded helper that still runs `program` as its recorded
// account, and removes every record (a record that cannot be read stays).
void KillAll(const std::string& program);

// True when the process runs `program` as the account `uid` (real and
// effective ids).
bool IsHelperProcess(const platform::ProcessHandle& process, std::uint32_t uid, const std::string& program);

}  // namespace UserExtensionLeftovers
