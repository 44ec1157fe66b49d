// The helper's free-space test and file-name helper of ToolBox::File.
#include <string>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/zyl_ins_path.h"
#include "platform/disk_space.h"

namespace ToolBox {

// Reads the free space at a path and tells whether a needed amount fits, with both amounts in
// bytes. A path that is not a folder is only warned about and still measured, so a folder yet to
// be made can pass. Zero doubles as the sign of a failed read, so EnsureFreeSpaceKB then refuses
// even a need of 0.
bool File::EnsureFreeSpaceKB(const std::string& path, std::uint64_t needed) {
  if (!IsDirectory(path)) {
    Logger::RawWarn("[ToolBox::File::EnsureFreeSpaceKB] The given path does not exist: " + Quoted(path));
  }
  const std::uint64_t available = GetFreeSpaceKB(path);
  if (available == 0) {
    Logger::RawError("[ToolBox::File::EnsureFreeSpaceKB] Failed to get free space from this path: " + Quoted(path));
    return false;
  }
  Logger::RawDebug("[ToolBox::File::EnsureFreeSpaceKB] Space needed: " + std::to_string(needed) +
                   " // Currently available space: " + std::to_string(available));
  return available >= needed;
}

std::uint64_t File::GetFreeSpaceKB(const std::string& path) {
  const ZYLInsPath normalized(path);
  if (normalized.IsEmpty()) return 0;
  std::uint64_t bytes = 0;
  // AvailableBytes is true on failure, which becomes 0 here.
  if (platform::AvailableBytes(normalized.text, bytes)) return 0;
  return bytes;
}

std::string File::GetNormalizedFileName(const std::string& path) {
  if (path.empty()) return {};
  return ZYLInsPath(path).GetFileName();
}

}  // namespace ToolBox
