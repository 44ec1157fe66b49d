// Programs and scripts that the daemon runs with its own rights.
//
// Root runs such a file by its path, so the file must be one that nobody but
// root (or the daemon's own account, when it runs as an ordinary user) could
// have written or could swap before it runs: the file a regular file owned by
// that account with no group or other write bit, and every folder on its path
// owned by that account and writable by nobody else, unless the folder is
// sticky (as /tmp is: others cannot rename or remove what they do not own).
// A link on the path is followed only when it belongs to that account (in a
// folder that passed, only that account could have made it); its target is
// then walked by the same rule, so a system's /bin/sh (/bin -> usr/bin,
// sh -> dash) passes and a link another account made never does. The path
// must be absolute and hold no "." or ".." element.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// Examines each element of the path without following a link (openat with
// O_PATH|O_NOFOLLOW, fstat on that descriptor), then a trusted link's target. kFileNotFound when an element
// is missing; kAccessDenied (errno 0) when the path fails a rule, with
// `reason` saying which element and why.
Error CheckTrustedProgram(const std::string& path, std::string& reason);

}  // namespace platform
