// What the uninstall worker hands to an installation's uninstall script: the
// variable list that the page's "uninstVarData" becomes, the installer pipe
// server's name, and the argument lists of the runs.
//
// The scripts run as root (the silent form and the cleanup), so page text
// reaches their environment only in a checked form: a variable's name is
// [A-Za-z_][A-Za-z0-9_]* and its value holds no control character.
#pragma once

#include <string>
#include <vector>

#include "launcher/foundation/json_value.h"

namespace FunctionalCore {

// The uninstall script at the root of an installation, and the pipe server
// of its installer.
inline constexpr const char* kUninstallScriptName = "Uninstall.sh";
inline constexpr const char* kShell = "/bin/sh";
std::string UninstallScriptPath(const std::string& installPath);
std::string InstallerPipeServerPath(const std::string& installPath);

// Appends " --var " + name=value (quoted when it holds a blank) for each
// member of `variables` whose value is a String, in the object's order;
// members of other kinds are skipped. False, with `refused` naming the first
// refused member (cut short), when a name or value is not accepted; `list`
// is then left as it was.
bool AppendUninstallVariables(const JSON::ValuePtr& variables, std::string& list, std::string& refused);

// "VqInstallerAdminPipe_" + 32 random hexadecimal digits: a name nobody can
// foresee or take before the pipe server does. Empty when the system gives
// no random bytes.
std::string NewInstallerPipeName();

// " -env ZYLInstallerPipeName=" + pipe + " -env ZYLAdmInstAllowNotAdminUser=1"
std::string InstallerPipeSettings(const std::string& pipe);

// The argument lists, the shell first: the script with "-quiet" (silent),
// "ONLINE" (interactive) or "CLEANUP"; the script path quoted when it holds a
// blank. The output goes to the log file by the start itself, not by a
// redirection argument.
std::vector<std::string> UninstallCommand(const std::string& scriptPath, const std::string& mode);
// The pipe server: its program (quoted), "--pipeserver", "-env",
// "ZYLInstallerPipeName=" + pipe.
std::vector<std::string> PipeServerCommand(const std::string& programPath, const std::string& pipe);

}  // namespace FunctionalCore
