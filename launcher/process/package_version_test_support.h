// Test support for the self-update's version rule: throwaway dpkg roots whose
// database holds one package at a chosen version, and minimal Debian packages
// built by dpkg-deb.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/process/shared_data_test_support.h"

namespace package_version_test {

// A dpkg root at `root` whose database holds `name` at `version` in the state
// `status`; without a name, an empty database.
inline void MakeDpkgRoot(const std::string& root, const std::string& name = "", const std::string& version = "",
                         const std::string& status = "install ok installed") {
  std::filesystem::create_directories(root + "/var/lib/dpkg/info");
  std::filesystem::create_directories(root + "/var/lib/dpkg/updates");
  std::ofstream out(root + "/var/lib/dpkg/status", std::ios::trunc);
  if (name.empty()) return;
  out << "Package: " << name << "\nStatus: " << status << "\nVersion: " << version
      << "\nArchitecture: all\nMaintainer: test\nDescription: stand-in\n\n";
  out.close();
  std::ofstream(root + "/var/lib/dpkg/info/" + name + ".list");
}

// A minimal package of `name` at `version`, built in `folder`; its path, or
// empty when dpkg-deb could not build it.
inline std::string MinimalPackage(const std::string& folder, const std::string& name, const std::string& version) {
  const std::string tree = folder + "/" + name + "-" + version;
  std::filesystem::create_directories(tree + "/DEBIAN");
  std::ofstream(tree + "/DEBIAN/control") << "Package: " << name << "\nVersion: " << version
                                          << "\nArchitecture: all\nMaintainer: test\nDescription: stand-in\n";
  const std::string package = folder + "/" + name + "_" + version + "_all.deb";
  const std::string built = shared_data_test::Output("dpkg-deb --root-owner-group -Zgzip -b " +
                                                     shared_data_test::Quote(tree) + " " +
                                                     shared_data_test::Quote(package) + " >/dev/null 2>&1 && echo built");
  return built == "built\n" ? package : std::string();
}

}  // namespace package_version_test
