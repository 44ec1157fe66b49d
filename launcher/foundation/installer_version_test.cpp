/*
 * Puts versions into the configuration, the version file and a registry store made for the test,
 * and checks which source wins. The cache keeps its text when a source changes, so a test that
 * alters the file after a look-up has to wait for the recheck time before it asks again. The log
 * is checked as well, because different paths can end in the same version.
 */
#include "launcher/foundation/installer_version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/core/core_test_support.h"
#include "launcher/foundation/msi_product_list.h"
#include "platform/registry_test_support.h"

namespace {

using platform::RegistryHive;

class InstallerVersion : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    // The store is made after the base set-up and released before the base tear-down, so its life
    // lies within that of the base fixture.
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();
  }
  void TearDown() override {
    store_.reset();
    core_testing::CoreTest::TearDown();
  }

  // The configuration is written before Config::Init, which is given its path. Packages and the
  // version file may be set up before or after this call, as they are read only at the look-up.
  void Configure(const std::string& conf) {
    PointTo(base_);
    std::filesystem::create_directories(MainData());
    core_testing::WriteFile(MainData() + "/launcher.conf", conf);
    ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
    ASSERT_TRUE(Config::Init(MainData() + "/launcher.conf"));
  }
  void ServerVer(const std::string& content) { core_testing::WriteFile(moduleDir_ + "/server.ver", content); }
  // A launcher package registered under the launcher's upgrade code.
  void Package(const std::string& productCode, const std::string& version) {
    // The installer's registry keys name products by packed GUIDs without braces, so both codes
    // are converted. The look-up goes from the upgrade code to the product and from there to its
    // version, hence the separate entries.
    const std::string packed = MsiProductList::ToPackedGuid(productCode);
    store_->String(RegistryHive::kClassesRoot,
                   "Installer\\UpgradeCodes\\" + MsiProductList::ToPackedGuid(ToolBox::kLauncherUpgradeCode), packed,
                   "");
    store_->String(RegistryHive::kClassesRoot, "Installer\\Products\\" + packed, "ProductName", "Vantorix Launcher");
    store_->Hklm("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\" + packed +
                     "\\InstallProperties",
                 "DisplayVersion", version);
  }
  static void AfterTheRecheckTime() {
    // The extra 50 ms put the next call clearly past the limit, so it looks at the file again.
    std::this_thread::sleep_for(ToolBox::kInstallerVersionRecheck + std::chrono::milliseconds(50));
  }
  static void Expect(const char* type, const char* version) {
    // Each call may fill the cache, so its place among the changes to the sources matters.
    const InstallerVersionInfo info = ToolBox::GetLauncherInstallerVersion();
    EXPECT_EQ(type, info.type);
    EXPECT_EQ(version, info.version);
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
};

TEST_F(InstallerVersion, NoSourceGivesTheDefaults) {
  Configure("");
  Expect("N/A", "0.0.0");
  EXPECT_TRUE(BacklogHas("[ToolBox::GetLauncherInstallerVersion] The file '" + moduleDir_ +
                         "/server.ver' does not exist or it's not a file!"));
  EXPECT_TRUE(BacklogHas("[ToolBox::GetLauncherInstallerVersion] No MSI installed!"));
  EXPECT_TRUE(BacklogHas("[ToolBox::GetLauncherInstallerVersion] Failed to retrieve version string from the current "
                         "MSI information!"));
}

TEST_F(InstallerVersion, EachSourceInTurn) {
  // Every source present: the forced value wins.
  Package("{11111111-2222-3333-4444-555555555555}", "4.30.1");
  ServerVer("FILE|5.0.0\nsecond line\n");
  Configure("FORCE_VERSION_INSTALLER=Forced|1.2|3\n");
  Expect("Forced", "1.2|3");
  EXPECT_TRUE(BacklogHas("Config variable activated! Return specific level: Forced|1.2|3"));

  // Without it, the first line of the file.
  core_testing::ResetCore();
  FileAndFoldersManager::SetModuleDirectoryOverride(moduleDir_);
  Configure("");
  // No wait is needed here: the forced answer did not fill the cache, so it left no text that
  // could hide the file.
  Expect("FILE", "5.0.0");
  EXPECT_TRUE(BacklogHas("[ToolBox::GetLauncherInstallerVersion] Installed Version from file: FILE|5.0.0"));

  // Without the file, the package database, from the next look at the file
  // on.
  std::filesystem::remove(moduleDir_ + "/server.ver");
  // Without the wait the cache would still answer "FILE" and "5.0.0", although the file is gone.
  AfterTheRecheckTime();
  Expect("MSI", "4.30.1");
  EXPECT_TRUE(BacklogHas("[ToolBox::GetLauncherInstallerVersion] Installed Version: MSI|4.30.1"));
}

TEST_F(InstallerVersion, TextsWithoutABar) {
  Configure("FORCE_VERSION_INSTALLER=2.5.0\n");
  Expect("N/A", "2.5.0");
  EXPECT_TRUE(BacklogHas("[ToolBox::GetLauncherInstallerVersion] Invalid version string: [2.5.0]"));
}

TEST_F(InstallerVersion, EmptyFileOrFirstLineFallsBackToThePackageDatabase) {
  Package("{11111111-2222-3333-4444-555555555555}", "4.30.1");
  Configure("");
  ServerVer("");
  Expect("MSI", "4.30.1");
  // The empty brackets show that the file was found but held no lines.
  EXPECT_TRUE(BacklogHas("' or it was empty! (content: )"));
  EXPECT_TRUE(BacklogHas("Cannot find the version through the file. Trying the risky method: Window's functions"));
  // Only the first line counts, and it is empty; "FILE|9" on the second line must not be used.
  ServerVer("\nFILE|9\n");
  AfterTheRecheckTime();
  Expect("MSI", "4.30.1");
  // The version is the same as before the change, so this message is what proves that the file was
  // read again.
  EXPECT_TRUE(BacklogHas("[ToolBox::GetLauncherInstallerVersion] Installed Version from file: "));
}

TEST_F(InstallerVersion, TwoRelatedPackagesTheFirstWins) {
  // The expected package is both written first and has the lower code, so listing by either order
  // puts it first.
  Package("{11111111-2222-3333-4444-555555555555}", "4.30.1");
  Package("{99999999-2222-3333-4444-555555555555}", "4.31.0");
  Configure("");
  Expect("MSI", "4.30.1");
  EXPECT_TRUE(BacklogHas("[ToolBox::GetLauncherInstallerVersion] Another MSI version found [4.31.0]! -THIS IS NOT "
                         "NORMAL-"));
}

}  // namespace
