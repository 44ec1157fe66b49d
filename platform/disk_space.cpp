#include "platform/disk_space.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

// The path without its last element ("/" stays "/").
std::string DropLastElement(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string CurrentFolder() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Error AvailableBytes(const std::string& path, std::uint64_t& bytes) {
  bytes = 0;
  if (path.empty() || path.find('\0') != std::string::npos) return Error{kInvalidParameter, EINVAL};
  std::string current = path;
  if (current.front() != '/') {
    const std::string folder = CurrentFolder();
    if (folder.empty()) return LastErrno();
    current = folder + "/" + current;
  }
  current = WithoutTrailingSlashes(current);
  for (;;) {
    struct statvfs info {};
    if (::statvfs(current.c_str(), &info) == 0) {
      bytes = static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
      return {};
    }
    // A missing element (or a file where a folder should be): measure the
    // element before it, where the rest will be made.
    if ((errno != ENOENT && errno != ENOTDIR) || current == "/") return LastErrno();
    current = WithoutTrailingSlashes(DropLastElement(current));
  }
}

}  // namespace platform
