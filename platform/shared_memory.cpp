#include "platform/shared_memory.h"

#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/runtime_dir.h"
#include "platform/unique_fd.h"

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

// The lock that marks a block live covers the whole file (WholeFileLock).

bool SharedMemoryBlock::MarkLive(Error& error) {
  struct flock lock = WholeFileLock(F_WRLCK);
  if (fcntl(fd_, F_OFD_SETLK, &lock) == 0) {
    error = {};
    return true;
  }
  if (errno != EAGAIN && errno != EACCES) {
    error = LastErrno();
    return false;
  }
  // Who holds it? Another writer holds its write lock: the block is taken.
  struct flock holder = WholeFileLock(F_WRLCK);
  if (fcntl(fd_, F_OFD_GETLK, &holder) != 0) {
    error = LastErrno();
    return false;
  }
  if (holder.l_type == F_WRLCK) {
    error = {kBusy, EAGAIN};
    return false;
  }
  // A read lock: any account that can read the block may take one, and
  // would keep the block from ever being live again. The block moves to a
  // file nobody else has open, locked before it takes the block's name.
  error = Republish();
  return !error;
}

Error SharedMemoryBlock::Republish() {
  std::string temporary = path_ + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return LastErrno();
  UniqueFd file(fd);
  struct flock lock = WholeFileLock(F_WRLCK);
  void* data = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size_)) != 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0 ||
      (data = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
    const Error error = LastErrno();
    unlink(temporary.c_str());
    return error;
  }
  std::memcpy(data, data_, size_);
  if (fchmod(fd, 0644) != 0 || rename(temporary.c_str(), path_.c_str()) != 0) {
    const Error error = LastErrno();
    munmap(data, size_);
    unlink(temporary.c_str());
    return error;
  }
  munmap(data_, size_);
  close(fd_);
  data_ = static_cast<std::uint8_t*>(data);
  fd_ = file.Release();
  return {};
}

void SharedMemoryBlock::MarkGone() {
  struct flock lock = WholeFileLock(F_UNLCK);
  fcntl(fd_, F_OFD_SETLK, &lock);
}

Error ReadLiveSharedBlock(const std::string& path, std::size_t size, std::uint32_t otherOwner, std::string& content) {
  content.clear();
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.IsValid()) return errno == ELOOP ? Error{kAccessDenied, 0} : LastErrno();
  const int fd = file.Get();
  struct stat info {};
  if (fstat(fd, &info) != 0) return LastErrno();
  if (!S_ISREG(info.st_mode) || (info.st_uid != 0 && info.st_uid != otherOwner) || (info.st_mode & 022) != 0) {
    return {kAccessDenied, 0};
  }
  // Would a read lock be refused? Only because the writer holds its write
  // lock, which it does exactly while the block is live.
  struct flock probe = WholeFileLock(F_RDLCK);
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return LastErrno();
  if (probe.l_type == F_UNLCK) return {kNoData, 0};
  content.resize(size);
  const ssize_t got = pread(fd, content.data(), size, 0);
  if (got < 0) {
    content.clear();
    return LastErrno();
  }
  content.resize(static_cast<std::size_t>(got));
  return {};
}

SharedMemoryBlock::~SharedMemoryBlock() {
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

}  // namespace platform
