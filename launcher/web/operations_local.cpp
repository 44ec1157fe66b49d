#include "launcher/web/operations_local.h"

#include <cerrno>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/zyl_ins_file.h"
#include "platform/error.h"
#include "platform/file_system.h"

namespace Operations {
namespace Local {

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The rights of an access value, as read (4), write (2) and execute (1) bits,
// with the setup line the check logs; false for an unknown value.
bool RightsOf(int access, unsigned& rights, std::string& setup) {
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

}  // namespace

bool MakeFolder(const std::string& path) {
  Logger::RawInternal("[Operations::Local::MakeFolder] Trying to create this folder: " + Quoted(path), false);
  if (path.empty()) {
    Logger::RawWarn("[Operations::Local::MakeFolder] Empty string was given", false);
    return false;
  }
  try {
    ZYLInsFile::CreateDir(path);
  } catch (const std::exception& exception) {
    Logger::RawError("[Operations::Local::MakeFolder] Failed to create this folder " + Quoted(path) + " due to: (" +
                         exception.what() + ")",
                     false);
    return false;
  }
  return true;
}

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
  const bool denied = error.errnoValue == EACCES || error.errnoValue == EPERM || error.errnoValue == EROFS ||
                      error.errnoValue == ETXTBSY;
  if (error && !denied) {
    platform::SetLastError(error);
    Logger::RawWarnWithWinErr("[Operations::Local::CheckFile] AccessCheck failed!", false);
    return false;
  }
  const bool granted = !error;
  Logger::RawInternal("[Operations::Local::CheckFile] Check of file " + Quoted(path) + " with the access right [" +
                          std::to_string(access) + "][" + std::to_string(rights) + "]: " + (granted ? "true" : "false"),
                      false);
  return granted;
}

}  // namespace Local
}  // namespace Operations
