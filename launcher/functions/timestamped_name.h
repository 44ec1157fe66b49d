// Names of files that the launcher functions make in their folders from the
// current local time: prefix + "%Y_%m_%d-%H%M%S" with the zone mark + suffix.
//
// The time has whole seconds, so two requests within one second would name
// the same file and overwrite each other's copy or icon. The names handed out
// here are unique within the process: a name already handed out, or one whose
// file exists, is not handed out again; the call waits for the next second
// instead, which keeps the name's form.
#pragma once

#include <string>

namespace FunctionalCore {

// prefix + timestamp + suffix, a name that this process has not handed out
// before and that names no existing entry of `folder`. Waits for the next
// second when needed, at most about five seconds in all; empty when no free
// name came up in that time (the clock set back over a run of names).
std::string NewTimestampedName(const std::string& folder, const std::string& prefix, const std::string& suffix);

}  // namespace FunctionalCore
