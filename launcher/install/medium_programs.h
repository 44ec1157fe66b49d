// The programs of an unpacked medium: the files that must carry a valid
// signature before anything of the medium runs.
#pragma once

#include <string>
#include <vector>

namespace MediumPrograms {

// Whether the file must carry a valid signature: a name of the Windows
// program kinds in any letter case, a file with an execute bit, or an ELF
// file. A program inside the medium never escapes the check by its spelling
// or by having no suffix; a file that cannot be examined is counted in.
bool NeedsSignature(const std::string& path);

// The paths of the programs below `root`, in walk order, and every folder
// (`root` among them) that cannot be listed; the walk keeps the names of the
// folders it is in, never the whole tree's list.
std::vector<std::string> List(const std::string& root);

}  // namespace MediumPrograms
