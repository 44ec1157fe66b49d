/*
 * Finds the version text of the installed launcher and splits it into type and version. A forced
 * value bypasses the rest; otherwise one cache, shared by all threads, answers or is refilled,
 * first from the version file and then from the package database. The cache is judged in two
 * steps: by its age, which costs no disk access, and then by whether the file is still the same.
 * The look-up also reports whether it was fresh, and the caller logs less when it was not.
 */
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/installer_version.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/msi_product_list.h"
#include "launcher/foundation/toolbox_file.h"
#include "platform/file_system.h"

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
  // An empty first line counts as read and gives an empty text, which sends the caller on to the
  // package database just as a missing file does.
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
  // The loop runs to the end so that invalid and surplus entries get logged. With 4.30.1 and
  // 4.31.0 in this order the text is "MSI|4.30.1" and 4.31.0 is only reported.
  for (const MsiProductList::Entry& entry : products) {
    if (entry.code != 0) {
      Logger::RawError("[ToolBox::GetLauncherInstallerVersion] Invalid MSI entry found: (" + entry.message + ")");
    } else if (text.empty()) {
      // The prefix makes the text non-empty even for an entry without a version, so the first
      // valid entry wins in that case too.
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

// The version text of the last look-up and what "server.ver" was then: the
// file and the package database are read again only when the file changed
// (or appeared, or went), not at every request that asks for the version.
struct VersionCache {
  std::mutex mutex;
  bool filled = false;
  std::chrono::steady_clock::time_point checked;  // when the file was last looked at
  std::string path;
  bool exists = false;
  // Counts only while `exists` is true; SameFile does not look at it otherwise.
  platform::FileInfo seen;
  std::string text;
};

VersionCache& Cache() {
  static VersionCache cache;
  return cache;
}

// Inode and device reveal a file that was replaced, size and modification time one that was
// rewritten in place. Two looks that both find no file count as the same, so an answer from the
// package database is kept while the file stays away.
bool SameFile(const VersionCache& cache, const std::string& path, bool exists, const platform::FileInfo& info) {
  return cache.filled && cache.path == path && cache.exists == exists &&
         (!exists || (cache.seen.inode == info.inode && cache.seen.device == info.device &&
                      cache.seen.size == info.size && cache.seen.modifyTime == info.modifyTime &&
                      cache.seen.modifyNanoseconds == info.modifyNanoseconds));
}

// The text from "server.ver", else from the package database; true when it
// was looked up now rather than taken from the last look-up.
bool InstalledVersionText(std::string& text) {
  VersionCache& cache = Cache();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    // With a text checked at 0 ms, a call at 999 ms takes it from the cache and a call at 1000 ms
    // looks at the file.
    if (cache.filled && now - cache.checked < ToolBox::kInstallerVersionRecheck) {
      text = cache.text;
      return false;
    }
  }
  std::string folder;
  FileAndFoldersManager::GetFolder(FOLDER_BASE_INSTALL_PATH, folder, false);
  const std::string path = folder + "/server.ver";
  platform::FileInfo info;
  // GetFileInfo returns an error, so a false value means that the file was found. The lock is not
  // held during this look at the disk.
  const bool exists = !platform::GetFileInfo(path, info);
  // Another thread may have refilled the cache meanwhile, so the comparison uses its present
  // content. The lock then stays held through the look-up, and threads that noticed the same
  // change do not read the sources twice.
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (SameFile(cache, path, exists, info)) {
    cache.checked = now;
    text = cache.text;
    return false;
  }
  text = VersionFromFile();
  if (text.empty()) text = VersionFromPackageDatabase();
  cache.filled = true;
  cache.checked = now;
  cache.path = path;
  cache.exists = exists;
  // This was taken before the file was read: if the file changed in between, the next look sees a
  // difference and reads it again.
  cache.seen = info;
  cache.text = text;
  return true;
}

}  // namespace

namespace ToolBox {

InstallerVersionInfo GetLauncherInstallerVersion() {
  std::string text;
  bool fresh = true;
  // A forced text leaves the cache untouched and `fresh` true, so it is logged in full at each
  // call.
  if (Config::GetConfigVariableValue(Config::FORCE_VERSION_INSTALLER, text) && !text.empty()) {
    Logger::RawDebug("[ToolBox::GetLauncherInstallerVersion] Config variable activated! Return specific level: " + text);
  } else {
    fresh = InstalledVersionText(text);
  }

  InstallerVersionInfo result;
  if (!text.empty()) {
    // "Forced|1.2|3" gives the type "Forced" and the version "1.2|3". An empty text leaves both
    // defaults in place.
    const std::size_t bar = text.find('|');
    if (bar != std::string::npos) {
      result.type = text.substr(0, bar);
      result.version = text.substr(bar + 1);
      Logger::RawDeep("[ToolBox::GetLauncherInstallerVersion] Parsed version info [" + result.type + "/" +
                      result.version + "].");
    } else {
      if (fresh) Logger::RawError("[ToolBox::GetLauncherInstallerVersion] Invalid version string: [" + text + "]");
      result.version = text;
    }
  }
  if (!fresh) return result;
  Logger::RawDebug("[ToolBox::GetLauncherInstallerVersion] Returned version info [" + result.type + "/" +
                   result.version + "].");
  return result;
}

void ForgetInstallerVersionForTests() {
  VersionCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Clearing the flag is enough, since both the age check and SameFile ask for it first.
  cache.filled = false;
}

}  // namespace ToolBox
