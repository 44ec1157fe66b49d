// Whether a debugger is attached to this process, and the trap that stops in
// it.
#pragma once

#include <string_view>

namespace platform {

// True when another process traces this one (a non-zero TracerPid in
// /proc/self/status). False when that cannot be read.
bool DebuggerAttached();

// The tracer's pid that a /proc/<pid>/status text names; 0 when none.
long TracerPidFromStatus(std::string_view status);

// Stops in the attached debugger (SIGTRAP). Without a debugger the default
// action of SIGTRAP ends the process, so callers check DebuggerAttached first.
void DebugTrap();

}  // namespace platform
