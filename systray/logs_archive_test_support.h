// Test support for the logs archive: logs that do not compress, and a small
// file system for its target.
#pragma once

#include <sys/mount.h>

#include <cstdint>
#include <string>

namespace systray::archive_testing {

// Bytes no compressor can shrink (xorshift), so that an archive of them is
// as large as they are.
inline std::string Incompressible(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xFF);
  }
  return bytes;
}

// A tmpfs of `size` (mount's size= text) on an existing folder while it
// lives; needs root. Mounted() tells whether the mount was made.
class ScopedTmpfs {
 public:
  ScopedTmpfs(std::string folder, const std::string& size) : folder_(std::move(folder)) {
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

}  // namespace systray::archive_testing
