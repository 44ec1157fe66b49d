/*
 * Resolves the base folder named in "data.dir" and reports each failure apart, so that the daemon
 * can refuse to start on some of them while DaemonMainDataFolder falls back on all.
 */
#include "launcher/core/data_pointer.h"

#include "launcher/core/core_text.h"
#include "platform/private_file.h"

DataPointer ReadDataPointer(const std::string& programFolder, std::vector<std::string>& lines, std::string& base) {
  lines.clear();
  base.clear();
  std::string text;
  // It places every folder the daemon writes: only a file that nobody but
  // root or this account can change is followed.
  const platform::Error error = platform::ReadTrustedFile(programFolder + "/data.dir", kMaxDataPointerBytes, text);
  if (error.code == platform::kFileNotFound || error.code == platform::kPathNotFound) return DataPointer::kMissing;
  // A refusal without an errno comes from the trust check itself; one with an errno ends as
  // kUnreadable below.
  if (error.code == platform::kAccessDenied && error.errnoValue == 0) return DataPointer::kUntrusted;
  if (error.code == platform::kInvalidData) return DataPointer::kTooLong;
  if (error) return DataPointer::kUnreadable;
  lines = core_text::SplitLines(text);
  if (lines.size() != 1) return DataPointer::kNotOneLine;
  base = lines.front();
  // An empty line stays empty, so callers fall back instead of using programFolder itself;
  // "relative" under /opt/app becomes /opt/app/relative.
  if (!base.empty() && base.front() != '/') base = programFolder + "/" + base;
  return DataPointer::kFound;
}

std::string DaemonMainDataFolder(const std::string& programFolder) {
  std::vector<std::string> lines;
  std::string base;
  if (ReadDataPointer(programFolder, lines, base) != DataPointer::kFound || base.empty()) base = kSystemDataFolder;
  return base + "/Quorvane/Orvalon";
}
