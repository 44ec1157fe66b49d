// The command line that starts the update program: the copy of the helper
// program in the safe folder, run with the keyword "update".
#pragma once

#include <string>
#include <vector>

namespace FunctionalCore {

// The keyword that makes the helper program install the launcher's package.
inline constexpr const char* kUpdateKeyword = "update";

// The argument list: the program, "update", the package copy, the
// installer's log file, the launcher folder and the session's JSON text, each
// quoted for the command line when it holds a blank or a quote. The program
// is quoted too: the command line is split again before the start, and a
// launcher folder with a blank in its path must stay one program path.
std::vector<std::string> BuildUpdateArguments(const std::string& program, const std::string& package,
                                              const std::string& logFile, const std::string& launcherFolder,
                                              const std::string& sessionJson);

// The items joined with single blanks, as the log shows a command.
std::string JoinUpdateArguments(const std::vector<std::string>& arguments);

}  // namespace FunctionalCore
