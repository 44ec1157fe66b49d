/*
 * Checks the version rule on packages that dpkg-deb really builds and on throwaway dpkg databases.
 * The tests lay out a root and a package below the fixture's temporary folder, then compare the
 * text WhyNotInstallable returns, where an empty one means installable. The texts are compared
 * whole, so new wording in the rule needs the same change here.
 */
#include "launcher/process/package_version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "launcher/process/package_version_test_support.h"

namespace {

namespace fs = std::filesystem;

class PackageVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "package_version_XXXXXX").string();
    // mkdtemp replaces the six X in place with a unique ending, so the pattern must be a writable
    // string and names the folder only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string folder_;
};

struct VersionCase {
  const char* installedName;
  const char* installedVersion;
  const char* status;
  const char* packageVersion;
  const char* refusal;  // empty: installable
};

// dpkg's own order of versions decides, against what the root's database
// holds for the package's name; a package dpkg knows nothing of, or only by
// its configuration files, may be installed.
TEST_F(PackageVersionTest, APackageOlderThanTheInstalledOneIsRefused) {
  const std::string installed = "install ok installed";
  // Two cases hold what a plain text comparison would get wrong: a tilde sorts before the end of
  // the text, so 2.0.0~rc1 is older than 2.0.0, and the epoch counts first, so 1:0.1 is newer than
  // 9.9.9.
  const VersionCase cases[] = {
      {"", "", "", "1.0.0", ""},
      {"orvalon", "2.0.0", installed.c_str(), "2.1.0", ""},
      {"orvalon", "2.0.0", installed.c_str(), "2.0.0", ""},
      {"orvalon", "2.0.0", installed.c_str(), "1.9.9",
       "its version 1.9.9 is older than the installed version 2.0.0 of orvalon: a downgrade is refused"},
      {"orvalon", "2.0.0", installed.c_str(), "2.0.0~rc1",
       "its version 2.0.0~rc1 is older than the installed version 2.0.0 of orvalon: a downgrade is refused"},
      {"orvalon", "1:0.1", installed.c_str(), "9.9.9",
       "its version 9.9.9 is older than the installed version 1:0.1 of orvalon: a downgrade is refused"},
      {"orvalon", "2.0.0", "deinstall ok config-files", "1.0.0", ""},
      {"something-else", "9.0", installed.c_str(), "1.0.0", ""},
  };
  for (const VersionCase& c : cases) {
    // Both versions go into the name, so each case has a root of its own and reads no database of
    // an earlier case.
    const std::string root = folder_ + "/root-" + c.packageVersion + "-" + c.installedVersion;
    package_version_test::MakeDpkgRoot(root, c.installedName, c.installedVersion, c.status);
    const std::string package = package_version_test::MinimalPackage(folder_, "orvalon", c.packageVersion);
    ASSERT_FALSE(package.empty()) << "dpkg-deb could not build the package";
    EXPECT_EQ(PackageVersion::WhyNotInstallable(package, root), c.refusal)
        << c.packageVersion << " over " << c.installedName << " " << c.installedVersion;
  }
}

TEST_F(PackageVersionTest, WhatIsNoPackageOrNoDatabaseIsRefused) {
  package_version_test::MakeDpkgRoot(folder_ + "/root");
  std::ofstream(folder_ + "/plain.deb") << "no package";
  EXPECT_EQ(PackageVersion::WhyNotInstallable(folder_ + "/plain.deb", folder_ + "/root"),
            "the package's name and version cannot be read");
  EXPECT_EQ(PackageVersion::WhyNotInstallable(folder_ + "/missing.deb", folder_ + "/root"),
            "the package's name and version cannot be read");
  // A database dpkg cannot read.
  const std::string package = package_version_test::MinimalPackage(folder_, "orvalon", "1.0");
  // The package must be a good one here, so that the refusal can only come from the database.
  ASSERT_FALSE(package.empty());
  fs::create_directories(folder_ + "/broken/var/lib/dpkg");
  std::ofstream(folder_ + "/broken/var/lib/dpkg/status") << "Package orvalon without a colon\n";
  EXPECT_EQ(PackageVersion::WhyNotInstallable(package, folder_ + "/broken"),
            "the installed version of orvalon cannot be read");
}

}  // namespace
