// Files read with a user's rights. A root daemon that acts for a user reads a
// file the user named (or a program of the user's vouched for) only as that
// user could: the file is opened on a thread of its own whose file-system
// identity is the user's (fsuid, fsgid and the user's groups; root's
// file-system privileges are gone with it), and only the descriptor leaves
// that thread. Whatever links the path holds, it opens nothing the user
// could not open; the content is then read through that descriptor.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/user.h"

namespace platform {

// Reads the whole regular file at `path` as the account would: opened as
// above, without blocking, checked through its descriptor to be a regular
// file of at most `maxBytes`. kFileNotFound when it does not exist,
// kAccessDenied when the account may not open it (or, for a process that is
// not root, when the account is not the process's own), kInvalidData (EFBIG)
// when it is larger, kFileNotFound (errno 0) when it is no regular file.
Error ReadFileAsUser(const UserAccount& account, const std::string& path, std::size_t maxBytes, std::string& content);

}  // namespace platform
