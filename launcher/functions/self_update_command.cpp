/*
 * Puts the pieces of an update start into one argument vector, and turns such a vector into a line
 * of text.
 */
#include "launcher/functions/self_update_command.h"

namespace FunctionalCore {

std::vector<std::string> BuildUpdateArguments(const std::string& program, const std::string& package,
                                              const std::string& logFile, const std::string& launcherFolder,
                                              const std::string& sessionJson) {
  std::vector<std::string> arguments;
  return {program, std::string(kUpdateKeyword), package, logFile, launcherFolder, sessionJson};
}

std::string JoinUpdateArguments(const std::vector<std::string>& arguments) {
  std::string joined;
  // The blank depends on the text so far: {"a", "", "b"} gives two blanks, a leading empty item
  // none.
  for (const std::string& item : arguments) joined += (joined.empty() ? "" : " ") + item;
  return joined;
}

}  // namespace FunctionalCore
