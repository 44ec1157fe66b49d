#include "platform/temp_dir.h"

#include <stdlib.h>

#include <vector>

#include "platform/environment.h"

namespace platform {

std::string TemporaryFolderPath() {
  std::string folder;
  if (GetEnvironmentVariable("TMPDIR", folder) && !folder.empty()) return folder;
  return "/tmp";
}

Error MakePrivateTemporaryFolder(const std::string& prefix, std::string& path) {
  std::string pattern = TemporaryFolderPath();
  if (pattern.back() != '/') pattern += '/';
  pattern += prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    const Error error = LastErrno();
    SetLastError(error);
    return error;
  }
  path.assign(buffer.data());
  return {};
}

}  // namespace platform
