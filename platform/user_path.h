// The rule for paths that a per-user program (the helper) is given by another
// process and then uses with its user's rights: whatever the path leads
// through must be the user's own or root's, so that no link and no folder that
// another account planted can steer the user's rights to a place the sender
// did not mean.
//
// A path passes when it is absolute and holds no "." or ".." element and no
// NUL byte, and when every element of it that exists, the root included,
//   - is no link (not even the last one),
//   - is, when it is a folder, owned by root or by the user and writable by
//     nobody else unless it is sticky (as /tmp is),
//   - is, when its folder is sticky, the user's own (in /tmp only the user's
//     own entries are used, whoever else may create names there),
//   - is a folder unless it is the last element.
// Elements after the first missing one do not exist and are not judged.
// Every element is opened relative to the descriptor of the folder before it
// with O_PATH|O_NOFOLLOW and judged through that descriptor.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace platform {

// Checks `path` for the account `uid` as above. A refusal is kAccessDenied
// (errno 0) with `reason` saying which element and why; an element that
// cannot be examined gives its errno's error, with a reason too.
Error CheckPathOfUser(const std::string& path, std::uint32_t uid, std::string& reason);

// Makes the folder `path` and its missing parents for the account `uid`,
// level by level: each missing folder is made (mode 0777 less the umask)
// relative to the descriptor of the folder before it and opened again
// without following a link, so no folder is ever made through a link. Every
// element, existing or made, is judged by the rule above; the last one must
// be a folder. Success when the folder is there at the end.
Error MakeFoldersOfUser(const std::string& path, std::uint32_t uid, std::string& reason);

}  // namespace platform
