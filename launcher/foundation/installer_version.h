// Which version of the launcher is installed, and where that version comes
// from: the configuration can force it, the installation can leave a
// "server.ver" file beside the executable, and otherwise the installer's
// package database answers for the launcher package's upgrade code.
#pragma once

#include <chrono>
#include <string>

struct InstallerVersionInfo {
  std::string type = "N/A";       // "MSI", or what precedes the bar of a forced or file version
  std::string version = "0.0.0";
};

namespace ToolBox {

// The upgrade code under which the launcher's own package registers with the
// package database (see msi_product_list.h for where the entries live).
inline constexpr const char* kLauncherUpgradeCode = "{826051B6-81E6-4903-9C82-0CA57B2BFA2F}";

// The version, from the first source that gives any text:
// FORCE_VERSION_INSTALLER, then "server.ver", then the package database. The
// text "type|version" is split at its first bar. Never throws; without any
// source the result is "N/A" and "0.0.0". The file and the package database
// are read again only when "server.ver" changed (or appeared, or went), which
// is looked at no more than once per kInstallerVersionRecheck: every page
// asks for the version, and looking for the file costs more than the rest of
// the answer.
InstallerVersionInfo GetLauncherInstallerVersion();
inline constexpr std::chrono::milliseconds kInstallerVersionRecheck{1000};

// Forgets the last look-up (tests: another installation folder).
void ForgetInstallerVersionForTests();

}  // namespace ToolBox
