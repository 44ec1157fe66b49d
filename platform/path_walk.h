// Walking an absolute path element by element without following a link,
// for the rules that decide whether root may use what a path names: each
// element is opened relative to the folder before it with O_PATH|O_NOFOLLOW
// and examined through that descriptor, so no element can be swapped for a
// link between the check and the use.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

// Judges one element: `shown` is the path up to it ("/" for the root), `st`
// its status, `last` whether it is the element the path names. Answers an
// empty text to go on, else the reason to refuse.
using PathElementRule = std::function<std::string(const std::string& shown, const struct stat& st, bool last)>;

// Walks `path` from "/" and hands every element, the folders first, to
// `rule`. On success `last` holds the O_PATH descriptor of the element the
// path names. kFileNotFound when an element is missing; kAccessDenied (errno
// 0) when the path is not absolute, holds a "." or ".." element, an element
// is a link or the rule refuses one, with `reason` saying which and why.
Error WalkWithoutLinks(const std::string& path, const PathElementRule& rule, UniqueFd& last, std::string& reason);

// The permission bits in octal, for reasons.
std::string OctalMode(mode_t mode);

}  // namespace platform
