#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/installer_version.h"

#include <vector>

#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/msi_product_list.h"
#include "launcher/foundation/toolbox_file.h"

namespace {

using ToolBox::Join;


// The first line of "server.ver" beside the executable, or empty.
std::string VersionFromFile() {
  std::string folder;
  FileAndFoldersManager::GetFolder(FOLDER_BASE_INSTALL_PATH, folder, false);
  const std::string file = folder + "/server.ver";
  if (!ToolBox::File::IsExisting(file) || ToolBox::File::IsDirectory(file)) {
    Logger::RawWarn("[ToolBox::GetLauncherInstallerVersion] The file '" + file + "' does not exist or it's not a file!");
    return std::string();
  }
  std::vector<std::string> lines;
  if (ToolBox::File::ReadLines(file, lines) && !lines.empty()) {
    Logger::RawInfo("[ToolBox::GetLauncherInstallerVersion] Installed Version from file: " + lines[0]);
    return lines[0];
  }
  Logger::RawError("[ToolBox::GetLauncherInstallerVersion] Failed to read the file '" + file +
                   "' or it was empty! (content: " + Join(lines, ", ") + ")");
  return std::string();
}

// "MSI|" and the version of the first product related to the launcher's
// upgrade code, or empty.
std::string VersionFromPackageDatabase() {
  Logger::Debug(
      "[ToolBox::GetMsiVersion] Cannot find the version through the file. Trying the risky method: Window's "
      "functions");
  const MsiProductList products(ToolBox::kLauncherUpgradeCode);
  std::string text;
  if (products.empty()) {
    Logger::RawError("[ToolBox::GetLauncherInstallerVersion] No MSI installed!");
  }
  for (const MsiProductList::Entry& entry : products) {
    if (entry.code != 0) {
      Logger::RawError("[ToolBox::GetLauncherInstallerVersion] Invalid MSI entry found: (" + entry.message + ")");
    } else if (text.empty()) {
      text = "MSI|" + entry.version;
    } else {
      Logger::RawError("[ToolBox::GetLauncherInstallerVersion] Another MSI version found [" + entry.version +
                       "]! -THIS IS NOT NORMAL-");
    }
  }
  if (!text.empty()) {
    Logger::RawInfo("[ToolBox::GetLauncherInstallerVersion] Installed Version: " + text);
  } else {
    Logger::RawError(
        "[ToolBox::GetLauncherInstallerVersion] Failed to retrieve version string from the current MSI "
        "information!");
  }
  return text;
}

}  // namespace

namespace ToolBox {

InstallerVersionInfo GetLauncherInstallerVersion() {
  std::string text;
  if (Config::GetConfigVariableValue(Config::FORCE_VERSION_INSTALLER, text) && !text.empty()) {
    Logger::RawDebug("[ToolBox::GetLauncherInstallerVersion] Config variable activated! Return specific level: " + text);
  } else {
    text = VersionFromFile();
    if (text.empty()) text = VersionFromPackageDatabase();
  }

  InstallerVersionInfo result;
  if (!text.empty()) {
    const std::size_t bar = text.find('|');
    if (bar != std::string::npos) {
      result.type = text.substr(0, bar);
      result.version = text.substr(bar + 1);
      Logger::RawDeep("[ToolBox::GetLauncherInstallerVersion] Parsed version info [" + result.type + "/" +
                      result.version + "].");
    } else {
      Logger::RawError("[ToolBox::GetLauncherInstallerVersion] Invalid version string: [" + text + "]");
      result.version = text;
    }
  }
  Logger::RawDebug("[ToolBox::GetLauncherInstallerVersion] Returned version info [" + result.type + "/" +
                   result.version + "].");
  return result;
}

}  // namespace ToolBox
