// A folder that the daemon makes for one program it has a user run, so that
// the program can leave a file there for the daemon to read afterwards (a
// script's message for the web page).
//
// The folder has a random name (mkdtemp) in a folder of the daemon's, mode
// 0700, and belongs to the user: nobody else can reach it, and its name
// cannot be guessed in advance. The daemon reads the user's file through a
// descriptor opened without following a link and without blocking, checked to
// be a regular file of that user and bounded in size; it removes what it finds
// in the folder through the folder's own descriptor, so a link placed there is
// removed itself and never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/user.h"

namespace platform {

// Makes "<parent>/<prefix>XXXXXX" and gives it to `user`; `path` is its path.
// On failure nothing is left behind.
Error MakeHandoffFolder(const std::string& parent, const std::string& prefix, const UserAccount& user,
                        std::string& path);

// Reads the file the user left. kFileNotFound when there is none or it is not
// a regular file (a link, a FIFO, a folder); kAccessDenied (errno 0) when it
// belongs to another account than `uid`; kInvalidData (EFBIG) when it is
// longer than maxBytes.
Error ReadHandoffFile(const std::string& path, std::uint32_t uid, std::size_t maxBytes, std::string& content);

// Removes the folder with the whole tree the user left in it, through
// descriptors and without following a link (RemoveTree, file_system.h): links
// go themselves, sub-folders with everything in them. A folder that is
// already gone counts as removed.
Error RemoveHandoffFolder(const std::string& path);

}  // namespace platform
