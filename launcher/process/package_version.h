// The one version rule of the launcher's self-update: a package is installed
// over the launcher only when its version is not older than the installed
// version of its package, as dpkg compares versions. The daemon applies it
// before it starts the update program, and the update program again before it
// runs dpkg: neither road puts back an older launcher.
#pragma once

#include <string>

namespace PackageVersion {

// The root dpkg works in: empty ("/") in production. Builds with the test
// seams take ZYLLD_DPKG_ROOT from the environment, so a test installs into
// (and compares with) a throwaway root and nothing of the machine changes.
std::string DpkgRoot();

// Empty when `package` (a Debian package) may be installed over what the
// dpkg database under `root` holds: its package is not installed there (or
// only its configuration files are), or the installed version is not newer
// than the package's. Otherwise why not, for the log: the package's fields
// cannot be read, the installed version cannot be read or compared, or the
// package is older than the installed version.
std::string WhyNotInstallable(const std::string& package, const std::string& root);

}  // namespace PackageVersion
