// What the local sockets of the runtime folder (pipes, window-message
// sockets) share: the address of a path, the folder that holds them and the
// claim of a path by the one process that serves it.
#pragma once

#include <sys/un.h>

#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

// Fills an AF_UNIX address with `path`; false for an empty path or one too
// long for the address.
bool FillUnixAddress(const std::string& path, sockaddr_un& address);

// The folder part of a socket path ("/" for a path at the root).
std::string SocketFolder(const std::string& path);

// Creates the folder (and missing parents); the folder itself must be a
// real folder owned by us or by root, so nobody else decides what it holds.
Error EnsureSocketFolder(const std::string& folder);

// Makes this process the one server of the socket path: locks the file
// `path` + ".lock" (kept in `lock` for the server's life) and removes a
// socket a dead server left at the path. kAlreadyExists when another process
// holds the lock or something that is not a socket sits at the path.
Error ClaimSocketPath(const std::string& path, UniqueFd& lock);

}  // namespace platform
