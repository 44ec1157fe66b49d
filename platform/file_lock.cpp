/*
 * Holds an exclusive lock on a whole file through one descriptor, and opens, writes and empties
 * files by descriptor. Open must succeed before TryLock or Lock, which otherwise answer
 * kInvalidHandle; held_ is set when a lock is taken and cleared by Unlock and Close. The free
 * functions keep no state and report failures through the returned Error.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

struct flock WholeFileLock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however long it grows
  lock.l_pid = 0;  // required by OFD locks
  return lock;
}

Error FileLock::Open(const std::string& path, bool truncate) {
  // The earlier file and its lock go first, so a failed Open leaves the object closed, not still
  // on the old file.
  Close();
  if (path.empty()) return Error{kInvalidParameter};
  // An exclusive fcntl lock needs a descriptor open for writing, hence O_RDWR. O_NOFOLLOW turns a
  // link at the path into ELOOP, which is reported as kAccessDenied.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return Error{kAccessDenied};
    return LastErrno();
  }
  UniqueFd file(fd);
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) return LastErrno();
  if (!S_ISREG(status.st_mode)) return Error{kAccessDenied};
  if (truncate && status.st_size != 0 && ::ftruncate(file.Get(), 0) != 0) return LastErrno();
  fd_ = std::move(file);
  return Error{};
}

Error FileLock::TryLock(bool& acquired) {
  acquired = false;
  if (!fd_.IsValid()) return Error{kInvalidHandle};
  struct flock lock = WholeFileLock(F_WRLCK);
  while (::fcntl(fd_.Get(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    // Another holder is not an error: the result is success with acquired false, so a caller must
    // look at both.
    if (errno == EAGAIN || errno == EACCES) return Error{};
    return LastErrno();
  }
  held_ = acquired = true;
  return Error{};
}

Error FileLock::Lock() {
  if (!fd_.IsValid()) return Error{kInvalidHandle};
  struct flock lock = WholeFileLock(F_WRLCK);
  // A signal can interrupt the wait with EINTR; the loop then starts waiting again.
  while (::fcntl(fd_.Get(), F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return LastErrno();
  }
  held_ = true;
  return Error{};
}

Error FileLock::Unlock() {
  // Unlocking without a lock is a successful no-op. If the call below fails, held_ stays true.
  if (!fd_.IsValid() || !held_) return Error{};
  struct flock lock = WholeFileLock(F_UNLCK);
  if (::fcntl(fd_.Get(), F_OFD_SETLK, &lock) != 0) return LastErrno();
  held_ = false;
  return Error{};
}

bool FileLock::StillAt(const std::string& path) const {
  struct stat open {};
  struct stat named {};
  // lstat looks at the entry itself, so a link put at the path does not match even when it leads
  // to the open file. If the file was removed and made anew, the two inodes differ; a failed stat
  // also counts as no match.
  if (!fd_.IsValid() || ::fstat(fd_.Get(), &open) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return open.st_nlink > 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void FileLock::Close() {
  fd_.Reset();
  held_ = false;
}

Error CreateNewFile(const std::string& path, UniqueFd& file) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return LastErrno();
  file.Reset(fd);
  return Error{};
}

Error OpenForAppend(const std::string& path, UniqueFd& file) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return LastErrno();
  UniqueFd opened(fd);
  struct stat status {};
  if (::fstat(opened.Get(), &status) != 0) return LastErrno();
  if (!S_ISREG(status.st_mode)) return Error{kAccessDenied};
  // The caller's descriptor is replaced only here, so it is untouched by a failure above.
  file = std::move(opened);
  return Error{};
}

Error WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    // A short write moves on by what was taken: if 4 of 10 bytes are written, the next call starts
    // at byte 4 with 6 left.
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return Error{};
}

Error TruncateToStart(int fd) {
  if (::ftruncate(fd, 0) != 0) return LastErrno();
  // ftruncate does not move the position. Without the seek, a write at old position 100 would
  // leave 100 zero bytes before it.
  if (::lseek(fd, 0, SEEK_SET) < 0) return LastErrno();
  return Error{};
}

}  // namespace platform
