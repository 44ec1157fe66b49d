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
// one argument as it is (an argument vector: nothing splits it again).
std::vector<std::string> BuildUpdateArguments(const std::string& program, const std::string& package,
                                              const std::string& logFile, const std::string& launcherFolder,
                                              const std::string& sessionJson);

// The items joined with single blanks, as the log shows a command.
std::string JoinUpdateArguments(const std::vector<std::string>& arguments);

}  // namespace FunctionalCore
