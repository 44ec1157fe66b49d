// Primitives that the daemon runs itself, as its own account. Folder creation
// and the path check are also used by the logger, the well-known folders and
// the strongbox, so they log through the logger's raw path.
#pragma once

#include <string>

namespace Operations {
namespace Local {

// Kinds of path check.
constexpr int kCheckExists = 0;
constexpr int kCheckIsFile = 1;
constexpr int kCheckIsDir = 2;

// Access rights checked for the running process (CheckAccessType).
constexpr int kAccessAny = 0;
constexpr int kAccessAll = 1;  // read, write and execute
constexpr int kAccessRead = 2;
constexpr int kAccessWrite = 3;
constexpr int kAccessExecute = 4;
constexpr int kAccessReadExecute = 5;
constexpr int kAccessReadWrite = 6;
constexpr int kAccessWriteExecute = 7;

// Creates the folder with its missing parents; true when created or already
// there.
bool MakeFolder(const std::string& path);

// True when the path passes the kind's test and the running process holds the
// access rights on it (checked with its effective user and groups).
bool CheckFile(const std::string& path, int kind, int access);

}  // namespace Local
}  // namespace Operations
