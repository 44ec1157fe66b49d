/*
 * Carries out file checks, folder creation, Zip unpacking and window messages directly in the
 * calling process, turning platform errors and exceptions into a bool or an unpack code and
 * logging the outcome. Unpacking has the longest path: Unzip settles the target folder, UnzipInt
 * extracts into it, and when media are kept the target lies in a cache named by the archive's
 * digest. That cache is reused on a later call and pruned after each successful use, by folder
 * modification time. RemoveUnpackLeftovers works on the same cache folder but touches only
 * unfinished unpacks.
 */
#include "launcher/web/operations_local.h"

#include <algorithm>
#include <cerrno>

#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/foundation/zyl_ins_file.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/window_message.h"
#include "platform/zip_archive.h"
#include "launcher/foundation/toolbox_text.h"

namespace Operations {
namespace Local {

namespace {

using ToolBox::Quoted;

// The hash algorithm's id as the log shows it (the digest is MD5).
constexpr int kMd5AlgorithmId = 0x8003;

// The rights of an access value, as read (4), write (2) and execute (1) bits,
// with the setup line the check logs; false for an unknown value.
bool RightsOf(int access, unsigned& rights, std::string& setup) {
  // The bits add up as in a file mode: read and execute is 4 + 1 = 5, write and execute 2 + 1 = 3.
  // For an unknown value both out-values stay as they were, so the caller must look at the result
  // first.
  switch (access) {
    case kAccessAll: rights = 7; setup = "Access right setup: GENERIC_WRITE | GENERIC_READ | GENERIC_EXECUTE"; return true;
    case kAccessRead: rights = 4; setup = "Access right setup: GENERIC_READ"; return true;
    case kAccessWrite: rights = 2; setup = "Access right setup: GENERIC_WRITE"; return true;
    case kAccessExecute: rights = 1; setup = "Access right setup: GENERIC_EXECUTE"; return true;
    case kAccessReadExecute: rights = 5; setup = "Access right setup: GENERIC_EXECUTE | GENERIC_READ"; return true;
    case kAccessReadWrite: rights = 6; setup = "Access right setup: GENERIC_WRITE | GENERIC_READ"; return true;
    case kAccessWriteExecute: rights = 3; setup = "Access right setup: GENERIC_WRITE | GENERIC_EXECUTE"; return true;
    default: return false;
  }
}

// The unpacking cache's folder; false when the operation folder cannot be
// had.
bool CacheFolder(std::string& folder) {
  if (!FileAndFoldersManager::GetFolder(FOLDER_OPERATION_PATH, folder, true)) return false;
  // Only the name is formed here. The cache folder itself is created by Unzip, as the parent of
  // its target, so other users must expect it to be absent.
  folder += "/media_unzip_cache";
  return true;
}

// Bytes of the files below `folder`.
std::uint64_t TreeBytes(const std::string& folder) {
  std::vector<std::string> files;
  ToolBox::File::ListFileTree(folder, files);
  std::uint64_t bytes = 0;
  for (const auto& file : files) bytes += ToolBox::File::GetSize(file);
  return bytes;
}

// Keeps the cache within its bounds, removing the folders used least
// recently first; `current`, the folder just unpacked or reused, stays.
void PruneCache(const std::string& cache, const std::string& current) {
  std::vector<std::string> names;
  // Pruning is housekeeping: when the cache cannot be listed it is skipped, and the unpack's
  // result is not affected.
  if (!ToolBox::File::List(cache, names)) return;
  struct Cached {
    std::string path;
    std::int64_t used;
    std::uint64_t bytes;
  };
  std::vector<Cached> folders;
  std::uint64_t total = 0;
  for (const auto& name : names) {
    const std::string path = cache + "/" + name;
    platform::FileInfo info;
    // Unfinished unpacks are neither counted nor removed, since another unpack may still be
    // writing them. The order matters too: info is read only after GetFileInfo has reported no
    // error.
    if (platform::IsPartialUnpackName(name) || platform::GetFileInfo(path, info, false) || !info.isDirectory) continue;
    // The modification time stands for the last use, because Unzip renews it whenever it reuses a
    // folder.
    folders.push_back({path, info.modifyTime, TreeBytes(path)});
    total += folders.back().bytes;
  }
  // Oldest first, so the loop below meets the folders in the order in which they should go.
  std::sort(folders.begin(), folders.end(), [](const Cached& a, const Cached& b) { return a.used < b.used; });
  std::size_t count = folders.size();
  for (const auto& folder : folders) {
    // Both bounds must hold before the loop stops. Were the limit 3 folders, five small ones would
    // lose two, the oldest apart from `current`. Folders that are few but too large go on being
    // removed until the bytes fit as well.
    if (count <= kUnpackCacheMaxFolders && total <= kUnpackCacheMaxBytes) break;
    // The paths are compared as text, so `current` has to be spelled as the cache path, a slash
    // and the name. It still counts towards both sums: if it alone exceeds the byte bound, all the
    // others are tried and it stays.
    if (folder.path == current) continue;
    if (ToolBox::File::Delete(folder.path)) {
      Logger::Info("[Operations::Local::Unzip] Removed from the unpacking cache: " + Quoted(folder.path));
      // The sums shrink only after a successful removal, so a folder that cannot be deleted makes
      // the loop go on to the next newer one.
      --count;
      total -= folder.bytes;
    } else {
      Logger::Warn("[Operations::Local::Unzip] Failed to remove from the unpacking cache: " + Quoted(folder.path));
    }
  }
}

}  // namespace

void RemoveUnpackLeftovers() {
  std::string cache;
  std::vector<std::string> names;
  // A cache that was never created is a normal state and ends the call without a log line.
  if (!CacheFolder(cache) || !ToolBox::File::IsDirectory(cache) || !ToolBox::File::List(cache, names)) return;
  for (const auto& name : names) {
    // The name alone decides; folders under a plain digest name are complete and stay for reuse.
    if (!platform::IsPartialUnpackName(name)) continue;
    const std::string path = cache + "/" + name;
    Logger::RawInternal("[Operations::Local::RemoveUnpackLeftovers] Removing an unfinished unpack: " + Quoted(path));
    // A failed removal is only logged, and the remaining leftovers are still tried.
    if (!ToolBox::File::Delete(path)) {
      Logger::RawWarn("[Operations::Local::RemoveUnpackLeftovers] Failed to remove " + Quoted(path));
    }
  }
}

bool MakeFolder(const std::string& path) {
  Logger::RawInternal("[Operations::Local::MakeFolder] Trying to create this folder: " + Quoted(path), false);
  // An empty path counts as a failure, so callers for whom "no folder needed" is a valid case must
  // test for it first, as Unzip does with the parent.
  if (path.empty()) {
    Logger::RawWarn("[Operations::Local::MakeFolder] Empty string was given", false);
    return false;
  }
  try {
    // CreateDir reports failure by throwing. The exception ends here, so that callers need only
    // look at the bool.
    ZYLInsFile::CreateDir(path);
  } catch (const std::exception& exception) {
    Logger::RawError("[Operations::Local::MakeFolder] Failed to create this folder " + Quoted(path) + " due to: (" +
                         exception.what() + ")",
                     false);
    return false;
  }
  return true;
}

// Works in two stages: first the path must be of the asked kind, then the process must have the
// asked access to it. False covers a failed check, an unsupported value and a system error alike;
// only the log tells them apart.
bool CheckFile(const std::string& path, int kind, int access) {
  bool passed = false;
  switch (kind) {
    case kCheckExists:
      passed = ToolBox::File::IsExisting(path);
      Logger::RawInternal("[Operations::Local::CheckFile] Exists " + Quoted(path) + ": " + (passed ? "true" : "false"),
                          false);
      break;
    case kCheckIsFile:
      passed = ToolBox::File::IsFile(path);
      Logger::RawInternal("[Operations::Local::CheckFile] Is file " + Quoted(path) + ": " + (passed ? "true" : "false"),
                          false);
      break;
    case kCheckIsDir:
      passed = ToolBox::File::IsDirectory(path);
      Logger::RawInternal("[Operations::Local::CheckFile] Is dir " + Quoted(path) + ": " + (passed ? "true" : "false"),
                          false);
      break;
    default:
      Logger::RawWarn("[Operations::Local::CheckFile] Unsupported kind of check: [" + std::to_string(kind) + "]", false);
      return false;
  }
  if (!passed) {
    return false;
  }
  // This must come before RightsOf, which does not know the value and would turn "any access" into
  // an unsupported check.
  if (access == kAccessAny) {
    Logger::RawInternal("[Operations::Local::CheckFile] CheckAccessType set to ANY, nothing to do here!", false);
    return true;
  }
  unsigned rights = 0;
  std::string setup;
  if (!RightsOf(access, rights, setup)) {
    Logger::RawError("[Operations::Local::CheckFile] Unsupported access check: [" + std::to_string(access) + "]", false);
    return false;
  }
  Logger::RawInternal("[Operations::Local::CheckFile] " + setup, false);
  // The file's mode bits and the process's effective user and groups stand in
  // for the security descriptor and the process token.
  const platform::Error error = platform::CheckAccess(path, rights & 4, rights & 2, rights & 1);
  // These errors are an answer, not a breakdown: permission refused, a read-only file system, or a
  // write to a program file that is being executed. Another error, such as ENOENT when the file
  // vanishes after the kind check, means that the access could not be determined. It is stored as
  // the last error and logged as such.
  const bool denied = error.errnoValue == EACCES || error.errnoValue == EPERM || error.errnoValue == EROFS ||
                      error.errnoValue == ETXTBSY;
  if (error && !denied) {
    platform::SetLastError(error);
    Logger::RawWarnWithWinErr("[Operations::Local::CheckFile] AccessCheck failed!", false);
    return false;
  }
  // Any error still present here is one of the denials above.
  const bool granted = !error;
  Logger::RawInternal("[Operations::Local::CheckFile] Check of file " + Quoted(path) + " with the access right [" +
                          std::to_string(access) + "][" + std::to_string(rights) + "]: " + (granted ? "true" : "false"),
                      false);
  return granted;
}

// `target` goes in and out: with the keep setting it is replaced by the cache folder, even when a
// later step fails, so callers must use its value from after the call.
int Unzip(const std::string& archive, std::string& target) {
  Logger::Debug("[Operations::Local::Unzip] Params:\n\t-zipPath: " + Quoted(archive) + "\n\t-targetDir: " +
                Quoted(target));
  if (archive.empty()) {
    Logger::Warn("[Operations::Local::Unzip] Zip file path is empty.");
    return kUnzipNoArchive;
  }
  if (!ToolBox::File::IsExisting(archive)) {
    Logger::Error("[Operations::Local::Unzip] Zip file path is invalid. It doesn't point to an existing Zip file: " +
                  Quoted(archive));
    return kUnzipFailed;
  }
  // Read once, so that the choice of folder, the reuse and the pruning all follow the same
  // setting.
  const bool keep = Config::IsActivated(Config::KEEP_MEDIA_UNZIP);
  if (keep) {
    // The cache folder is named by the archive's digest: without the
    // operation folder or the digest there is no folder that could be used.
    std::string cache;
    std::string digest;
    if (!CacheFolder(cache) || !ToolBox::File::ComputeHash(archive, kMd5AlgorithmId, digest)) {
      Logger::Error("[Operations::Local::Unzip] Failed to get the unpacking cache's folder for " + Quoted(archive));
      return kUnzipFailed;
    }
    // The name depends on the content only: the same archive under two paths shares one folder,
    // and a changed archive gets a new one.
    target = cache + "/" + digest;
    Logger::Debug("[Operations::Local::Unzip] Enforce target folder to the path " + Quoted(target));
  }
  if (ToolBox::File::IsExisting(target)) {
    Logger::Internal("[Operations::Local::Unzip] The output folder already exists: " + Quoted(target));
    if (keep) {
      // Only complete unpacks are ever put in place, so the folder is whole.
      // Its time says when it was used last, for the cache's bound.
      Logger::Internal("[Operations::Local::Unzip] Config set! Keeping the folder: " + Quoted(target));
      const std::int64_t now = ToolBox::GetTimestamp();
      // This has to happen before pruning, which sorts by modification time; otherwise a folder
      // just reused would still look old to later calls.
      platform::SetFileTimes(target, now, 0, now, 0);
      PruneCache(ToolBox::File::GetParentPath(target), target);
      return kUnzipDone;
    }
    // Without the keep setting an existing target is replaced, never merged. It is deleted before
    // extraction starts, so a failed unpack does not bring the former content back.
    if (!ToolBox::File::Delete(target)) {
      Logger::Error("[Operations::Local::Unzip] Failed to delete the output folder: " + Quoted(target));
      return kUnzipFailed;
    }
  }
  // The target itself appears only when the unpack is complete; what must
  // exist before is its parent.
  const std::string parent = ToolBox::File::GetParentPath(target);
  // A target with no parent part needs no folder made, and passing the empty text on would fail in
  // MakeFolder.
  if (!parent.empty() && !MakeFolder(parent)) {
    Logger::Error("[Operations::Local::Unzip] Failed to create the output folder: " + Quoted(target));
    return kUnzipFailed;
  }
  Logger::Debug("[Operations::Local::Unzip] Output folder: " + Quoted(target));
  const int code = UnzipInt(archive, target);
  // Pruning comes after the unpack so that the new folder counts towards the bounds. After a
  // failure nothing older is given up.
  if (keep && code == kUnzipDone) PruneCache(parent, target);
  return code;
}

int UnzipInt(const std::string& archive, const std::string& target) {
  platform::ZipReport report;
  const platform::Error error = platform::ExtractZipArchive(archive, target, platform::ZipLimits{}, report);
  // Tested before the error, so an archive without entries gives the general failure whatever else
  // was reported, and the last error is not set.
  if (report.empty) {
    Logger::Warn("[Operations::Local::UnzipInt] Zip file is empty");
    return kUnzipFailed;
  }
  if (error) {
    platform::SetLastError(error);
    Logger::Error("[Operations::Local::UnzipInt] Failed to extract the Zip files (" + report.reason + ") from " +
                  Quoted(archive));
    // A full disk has its own code, which lets a caller tell it from a damaged archive.
    return error.code == platform::kDiskFull ? kUnzipNoSpace : kUnzipFailed;
  }
  // Two unpacks of one archive can run at once. The one that finishes second finds the complete
  // folder in place and counts as done, because the caller gets what it asked for either way.
  if (report.completedMeanwhile) {
    Logger::Internal("[Operations::Local::UnzipInt] Another unpack completed the output folder first: " +
                     Quoted(target));
    return kUnzipDone;
  }
  Logger::Debug("[Operations::Local::UnzipInt] Successfully extracted [" + std::to_string(report.entries) +
                "] files from " + Quoted(archive));
  return kUnzipDone;
}

// True means that the message was handed to the window's socket; it says nothing about what the
// receiver made of it.
bool PostMessageToWindow(const std::string& window, std::uint32_t message, std::uint64_t wParam,
                         std::int64_t lParam) {
  Logger::Internal("[Operations::Local::PostMessageToWindow] Trying to PostMessage to window [" + window +
                   "] with these params:\nlabel: [" + std::to_string(message) + "]\nwparam: [" + std::to_string(wParam) +
                   "]\nlparam: [" + std::to_string(lParam) + "]");
  const platform::Error error =
      platform::PostWindowMessage(platform::WindowSocketPath(window), {message, wParam, lParam});
  if (error) {
    // The error must be stored before the logging calls below, which report the last error along
    // with their text.
    platform::SetLastError(error);
    // A window that does not exist is told apart from a failed delivery only in the log; both give
    // false.
    if (error.code == platform::kInvalidWindowHandle) {
      Logger::WarnWithWinErr("[Operations::Local::PostMessageToWindow] Failed to find a window with this name: [" +
                             window + "]");
    } else {
      Logger::WarnWithWinErr("[Operations::Local::PostMessageToWindow] 'PostMessage' to SysTray window failed!");
    }
    return false;
  }
  Logger::Internal("[Operations::Local::PostMessageToWindow] 'PostMessage' to window [" + window + "] succeeded!");
  return true;
}

}  // namespace Local
}  // namespace Operations
