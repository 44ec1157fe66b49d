// File arguments of an application start: texts that a web page hands to
// the application as files. Each complete element {"name", "content"} of the
// page's array becomes one file in the daemon's repository, and the argument
// string gets the element's option followed by the file's path.
//
// The daemon makes the repository and writes these files as itself (never
// as the user, whose folder it would be), so the repository must be a
// folder only the daemon's account can change (no link, its owner, no group
// or other write bit): a folder a user could write would let that user put a
// link where the daemon is about to write. Each file is readable by the
// request's user alone, whose application reads it (request_files.h).
#pragma once

#include <string>

#include "launcher/foundation/json_value.h"
#include "platform/user.h"

namespace FunctionalCore {

// Result codes.
inline constexpr int kFileArgsNotArray = 136;
inline constexpr int kFileArgsNotWritten = 137;

// The repository's name inside the daemon's TEMP folder.
inline constexpr const char* kFileArgsRepository = "fileargs_rep";

// Whether a page's option name may become part of the file's name: a valid
// file name (see ToolBox::File::IsValidFileName), so no separator.
bool IsAcceptedFileArgumentName(const std::string& name);

// Writes the files of `fileArgs` and extends `argString`; log lines begin
// with `tag`; the files are `owner`'s (without one, the daemon's own). 0
// when every complete element was written (incomplete ones and elements
// that are no Object are skipped); 136 when `fileArgs` is no Array;
// 137 when the TEMP folder cannot be computed, the repository is not the
// daemon's own, an option name is refused, or a file cannot be written.
int WriteFileArguments(const JSON::ValuePtr& fileArgs, const std::string& tag, std::string& argString,
                       const platform::UserAccount* owner = nullptr);

}  // namespace FunctionalCore
