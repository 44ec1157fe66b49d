// The folder of the launcher's runtime objects (pipes, the shared status
// block, named locks) and the paths of the objects in it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// This process's runtime folder: $ZYLLD_RUNTIME_DIR when set, /run/Quorvane
// for root, $XDG_RUNTIME_DIR/Quorvane for an ordinary user. Empty when none
// applies (an ordinary user without XDG_RUNTIME_DIR and without the override).
std::string RuntimeDirectory();

// The runtime folder of the account `uid` as another process finds it:
// $ZYLLD_RUNTIME_DIR when set, /run/Quorvane for root, otherwise the
// account's login runtime folder /run/user/<uid>/Quorvane.
std::string RuntimeDirectoryOfUser(std::uint32_t uid);

// True for a name that stays inside a folder: not empty, not "." or "..",
// without "/" or NUL.
bool IsPlainObjectName(const std::string& name);

// Path of the named object `name` in this process's runtime folder, or empty
// when there is no runtime folder or the name could leave it.
std::string NamedObjectPath(const std::string& name);

}  // namespace platform
