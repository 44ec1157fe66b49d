/*
 * Builds a name pattern ending in six X characters and lets the C library replace them while
 * creating the folder or file. The output path is assigned only after success; a failure is both
 * recorded with SetLastError and returned.
 */
#include "platform/temp_dir.h"

#include <fcntl.h>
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
  // mkdtemp writes the chosen suffix into its argument, so it needs a writable, null-terminated
  // copy: "/tmp/" and "icon-" give "/tmp/icon-XXXXXX".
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

Error CreatePrivateTemporaryFile(const std::string& folder, const std::string& prefix, UniqueFd& file,
                                 std::string& path) {
  // An empty folder means the current one; this also keeps back() off an empty string.
  std::string pattern = folder.empty() ? std::string(".") : folder;
  if (pattern.back() != '/') pattern += '/';
  pattern += prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  UniqueFd made(::mkostemp(buffer.data(), O_CLOEXEC));
  if (!made.IsValid()) {
    const Error error = LastErrno();
    SetLastError(error);
    return error;
  }
  file = std::move(made);
  path.assign(buffer.data());
  return {};
}

}  // namespace platform
