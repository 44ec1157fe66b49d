// Free space of the file system that will hold a path.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace platform {

// Bytes of the file system that holds `path` which an unprivileged user may
// still fill: statvfs's f_bavail × f_frsize, what `df` shows as "Avail".
//
// Each mount is its own file system (a home or data mount has its own
// space), so the file system is the one of the deepest element of the path
// that exists: a folder or file still to be made counts on the file system
// it will be made on. A relative path is taken from the current folder.
// Elements are dropped from the end as written ("a/link/../b" keeps the
// kernel's meaning of ".."). kInvalidParameter for an empty path; the error
// of statvfs when the path cannot be measured for another reason than a
// missing element (kAccessDenied for a folder the caller may not search).
Error AvailableBytes(const std::string& path, std::uint64_t& bytes);

}  // namespace platform
