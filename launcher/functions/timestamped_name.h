// Names of files that the launcher functions make in their folders from the
// current local time: prefix + "%Y_%m_%d-%H%M%S" with the zone mark + suffix.
//
// The time has whole seconds, so two requests within one second would name
// the same file and overwrite each other's copy or icon. The names handed out
// here are unique within the process: when the plain name was handed out
// before, or names an existing entry, the next free one of
// prefix + timestamp + "_" + n + suffix (n = 1, 2, …) is handed out instead.
// Nothing waits: a burst of requests within one second is named at once.
#pragma once

#include <string>

namespace FunctionalCore {

// prefix + timestamp [+ "_" + n] + suffix, a name that this process has not
// handed out before and that names no existing entry of `folder`; empty only
// when thousands of names of the same second are taken.
std::string NewTimestampedName(const std::string& folder, const std::string& prefix, const std::string& suffix);

}  // namespace FunctionalCore
