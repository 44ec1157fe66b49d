// Killing a process at once and asking whether it still runs, by process id
// or by handle.
#pragma once

#include <cstdint>

#include "platform/process.h"

namespace Process {

// Ends the process at once (SIGKILL) without waiting for its end; true when
// the signal went out, with -1 stored in `exitCode` when given. The id form
// refuses ids that name no single process (0 and above 2^31-1).
bool HardKill(std::uint32_t pid, std::int32_t* exitCode = nullptr);
bool HardKill(const platform::ProcessHandle& process, std::int32_t* exitCode = nullptr);

// 1 running; -1 ended, with its exit code stored in `exitCode` when given and
// known (only the process's parent learns it); 0 when the state could not be
// learned (no such process, or no access).
std::int32_t IsThisProcessRunning(std::uint32_t pid, std::uint32_t* exitCode = nullptr);
std::int32_t IsThisProcessRunning(const platform::ProcessHandle& process, std::uint32_t* exitCode = nullptr);

// The id of the process that started this one; 0 when it cannot be known.
std::uint32_t GetParentProcessID();

}  // namespace Process
