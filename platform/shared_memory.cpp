#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime_dir.h"

namespace platform {

namespace {

// Makes the runtime folder when missing, as the other runtime objects do:
// 0755 for root (readable by the users who map the block), 0700 otherwise.
Error EnsureFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), geteuid() == 0 ? 0755 : 0700) != 0 && errno != EEXIST) return LastErrno();
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return LastErrno();
  // Nobody else may be able to swap the block's file.
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 022) != 0) return {kAccessDenied, 0};
  return {};
}

}  // namespace

std::unique_ptr<SharedMemoryBlock> SharedMemoryBlock::CreateOrOpen(const std::string& name, std::size_t size,
                                                                   Error& error) {
  const std::string path = NamedObjectPath(name);
  if (path.empty() || size == 0) {
    error = {kInvalidParameter, 0};
    return nullptr;
  }
  error = EnsureFolder(path.substr(0, path.rfind('/')));
  if (error) return nullptr;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno == ELOOP ? Error{kAccessDenied, ELOOP} : LastErrno();
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    error = {kAccessDenied, 0};
    close(fd);
    return nullptr;
  }
  // Readable by all, writable by the owner only, whatever the umask or an
  // earlier file said.
  if (fchmod(fd, 0644) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    error = LastErrno();
    close(fd);
    return nullptr;
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    error = LastErrno();
    close(fd);
    return nullptr;
  }
  error = {};
  return std::unique_ptr<SharedMemoryBlock>(
      new SharedMemoryBlock(path, fd, static_cast<std::uint8_t*>(data), size));
}

SharedMemoryBlock::~SharedMemoryBlock() {
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

}  // namespace platform
