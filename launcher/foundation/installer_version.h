// Which version of the launcher is installed, and where that version comes
// from: the configuration can force it, the installation can leave a
// "server.ver" file beside the executable, and otherwise the installer's
// package database answers for the launcher package's upgrade code.
#pragma once

#include <string>

struct InstallerVersionInfo {
  std::string type = "N/A";       // "MSI", or what precedes the bar of a forced or file version
  std::string version = "0.0.0";
};

namespace ToolBox {

// The upgrade code under which the launcher's own package registers with the
// package database (see msi_product_list.h for where the entries live).
inline constexpr const char* kLauncherUpgradeCode = "{826051B6-81E6-4903-9C82-0CA57B2BFA2F}";

// Looks the version up anew on every call, from the first source that gives
// any text: FORCE_VERSION_INSTALLER, then "server.ver", then the package
// database. The text "type|version" is split at its first bar. Never throws;
// without any source the result is "N/A" and "0.0.0".
InstallerVersionInfo GetLauncherInstallerVersion();

}  // namespace ToolBox
