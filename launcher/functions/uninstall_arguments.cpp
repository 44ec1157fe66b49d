/*
 * Builds the strings and argument lists with which an installation's uninstall script and its
 * installer's pipe server are started. The page's variables and the pipe settings become pieces of
 * one flat string, so each variable is quoted as it is added; the commands are vectors with one
 * argument per element.
 */
#include "launcher/functions/uninstall_arguments.h"

#include <cstdint>
#include <cstdio>

#include "launcher/core/log_limits.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/functions/environment_files.h"
#include "platform/random.h"

namespace FunctionalCore {
namespace {

std::string Q(const std::string& item) { return ToolBox::File::HandlePathForCommandLine(item, '"'); }

}  // namespace

std::string UninstallScriptPath(const std::string& installPath) {
  return installPath + "/" + kUninstallScriptName;
}

std::string InstallerPipeServerPath(const std::string& installPath) {
  return installPath + "/InstallData/installer/Kestrun" + ToolBox::kExecutableSuffix;
}

bool AppendUninstallVariables(const JSON::ValuePtr& variables, std::string& list, std::string& refused) {
  if (!variables || !variables->IsObject()) return true;
  // Items gather here and reach `list` only after the last member has passed: with A=1 accepted
  // and "A B" refused after it, nothing of A is added.
  std::string items;
  for (const auto& [name, value] : variables->GetObjectValues()) {
    if (!value->IsString()) continue;
    const std::string text = value->GetString();
    // The rule that keeps page text from adding arguments or lines is the
    // one the environment files use.
    if (!IsAcceptedQalEnvVariable(name, text)) {
      refused = LogLimits::Excerpt(name, 64);
      return false;
    }
    // Name and value are quoted as one item: Z with "x y" becomes --var "Z=x y".
    items += " --var " + Q(name + "=" + text);
  }
  list += items;
  return true;
}

std::string NewInstallerPipeName() {
  const std::string random = platform::RandomHex(16);
  // An empty random part gives an empty name, never the bare prefix.
  return random.empty() ? "" : "VqInstallerAdminPipe_" + random;
}

std::string InstallerPipeSettings(const std::string& pipe) {
  return " -env ZYLInstallerPipeName=" + pipe + " -env ZYLAdmInstAllowNotAdminUser=1";
}

std::vector<std::string> UninstallCommand(const std::string& scriptPath, const std::string& mode) {
  return {kShell, scriptPath, mode};
}

std::vector<std::string> PipeServerCommand(const std::string& programPath, const std::string& pipe) {
  return {programPath, "--pipeserver", "-env", "ZYLInstallerPipeName=" + pipe};
}

}  // namespace FunctionalCore
