// Private copies of an installation's environment file (the QALEnv file: lines
// NAME=value that the installation's native launcher reads).
//
// The daemon never edits the installation's own file: it makes a copy in its
// folder DEFAULT_QALENV with the installation's tool "setqalenv" and changes
// one variable at a time with its tool "chqalenv", both in the installation's
// "code/bin". The tools are started by the daemon itself with argument lists
// (never through a shell) and awaited; the daemon relies only on their exit
// codes.
#pragma once

#include <string>
#include <vector>

#include "platform/user.h"

namespace FunctionalCore {

// Result codes.
inline constexpr int kQalEnvCreatorMissing = 129;
inline constexpr int kQalEnvCreationFailed = 130;
inline constexpr int kQalEnvChangerMissing = 131;
inline constexpr int kQalEnvChangeFailed = 132;

// What a private copy's name begins with: "qalenv_default".
inline constexpr const char* kQalEnvCopyPrefix = "qalenv_default";

// targetPath/osds/code/bin/setqalenv.
std::string QalEnvCreatorPath(const std::string& targetPath, const std::string& osds);
// osdsRoot/code/bin/chqalenv.
std::string QalEnvChangerPath(const std::string& osdsRoot);

// A free name for a new private copy in `folder`:
// "qalenv_default." + local time "%Y_%m_%d-%H%M%S" with the zone mark + ".txt",
// unique within the process (see timestamped_name.h). Empty when none came up.
std::string NewQalEnvFileName(const std::string& folder);

// Each copy lives in a folder of its own inside DEFAULT_QALENV, made by the
// daemon with a random name ("qalenv_" + six characters) and mode 0700: the
// daemon's tools write the copy there while no other account can reach it,
// then GiveQalEnvCopy hands the folder and the copy to the request's user
// (mode 0700 and 0600, that user's), whose native launcher reads it. No
// other account can read the page's variables at any moment. Older copies'
// folders are pruned first (at most 20, none older than a day).
//   0   `folder` is the new folder;
//   130 it cannot be made.
int MakeQalEnvCopyFolder(const std::string& qalEnvFolder, std::string& folder);
// Gives folder/fileName and `folder` to `owner` (see request_files.h;
// without one they stay the daemon's): 0, or 130 when they cannot be given.
int GiveQalEnvCopy(const std::string& folder, const std::string& fileName, const platform::UserAccount* owner);

// Whether a variable may be set through the changer: the name is
// [A-Za-z_][A-Za-z0-9_]* and the value holds no control character other than
// the tab. A line feed in a value would add lines, that is variables, to the
// file.
bool IsAcceptedQalEnvVariable(const std::string& name, const std::string& value);

// Creates folder/fileName with the installation's creator
//   setqalenv -e fileName -d folder -p targetPath [-cf referenceFile] -icon no -menu no
// from the reference file when it exists, else from the installation's
// defaults (an empty reference file is not mentioned; a missing one is
// warned about). Prunes `folder` first (at most 20 files, none older than a
// day) when it exists.
//   0   created;
//   129 the creator does not exist;
//   130 the creator could not be run or ended with a non-zero exit code.
int CreateQalEnv(const std::string& targetPath, const std::string& osds, const std::string& folder,
                 const std::string& fileName, const std::string& referenceFile);

// Sets the variable `name` to `value` in folder/fileName with the
// installation's changer
//   chqalenv -e fileName -d folder -var name=value [-new]
// (-new when the file does not define the name yet).
//   0   changed;
//   131 the changer does not exist;
//   132 the name or value is refused (nothing started), or the changer could
//       not be run or ended with a non-zero exit code.
int ChangeQALEnv(const std::string& name, const std::string& value, const std::string& osdsRoot,
                 const std::string& folder, const std::string& fileName, bool isNew);

}  // namespace FunctionalCore
