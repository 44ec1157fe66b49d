#include "launcher/functions/self_update_command.h"

#include "launcher/foundation/toolbox_file.h"

namespace FunctionalCore {

std::vector<std::string> BuildUpdateArguments(const std::string& program, const std::string& package,
                                              const std::string& logFile, const std::string& launcherFolder,
                                              const std::string& sessionJson) {
  std::vector<std::string> arguments;
  for (const std::string& item : {program, std::string(kUpdateKeyword), package, logFile, launcherFolder, sessionJson}) {
    arguments.push_back(ToolBox::File::HandlePathForCommandLine(item, '"'));
  }
  return arguments;
}

std::string JoinUpdateArguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const std::string& item : arguments) joined += (joined.empty() ? "" : " ") + item;
  return joined;
}

}  // namespace FunctionalCore
