#include "platform/tree_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The failure of an open that met the wrong kind of entry (a link refused by
// O_NOFOLLOW, a file where a folder was asked for) as `wrongKind`; any other
// failure as its errno says.
Error OpenFailure(std::uint32_t wrongKind) {
  const int saved = errno;
  if (saved == ELOOP || saved == ENOTDIR || saved == EMLINK) return Error{wrongKind, saved};
  return FailedCall();
}

}  // namespace

Error TreeFile::Read(char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), buffer, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return FailedCall();
  }
}

void TreeFolder::Closer::operator()(DIR* dir) const { ::closedir(dir); }

Error TreeFolder::Adopt(int fd, TreeFolder& folder) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const Error error = FailedCall();
    ::close(fd);
    return error;
  }
  folder.dir_.reset(dir);
  return {};
}

Error TreeFolder::Open(const std::string& path, TreeFolder& folder) {
  folder.dir_.reset();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OpenFailure(kPathNotFound);
  return Adopt(fd, folder);
}

Error TreeFolder::Next(std::string& name, TreeEntryKind& kind) {
  name.clear();
  if (!dir_) return Error{kInvalidHandle, EBADF};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (entry == nullptr) {
      if (errno != 0) return FailedCall();
      return Error{kNoMoreFiles, 0};
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    name.assign(entry->d_name);
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems do not say; the entry itself is examined.
      struct stat st {};
      if (::fstatat(::dirfd(dir_.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    kind = type == DT_DIR   ? TreeEntryKind::kFolder
           : type == DT_REG ? TreeEntryKind::kRegularFile
           : type == DT_LNK ? TreeEntryKind::kLink
                            : TreeEntryKind::kOther;
    return {};
  }
}

Error TreeFolder::OpenFolder(const std::string& name, TreeFolder& folder) const {
  folder.dir_.reset();
  if (!dir_) return Error{kInvalidHandle, EBADF};
  const int fd = ::openat(::dirfd(dir_.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OpenFailure(kPathNotFound);
  return Adopt(fd, folder);
}

Error TreeFolder::OpenFile(const std::string& name, TreeFile& file) const {
  file.fd_.Reset();
  file.size_ = 0;
  if (!dir_) return Error{kInvalidHandle, EBADF};
  UniqueFd fd(::openat(::dirfd(dir_.get()), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.IsValid()) return OpenFailure(kFileNotFound);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return FailedCall();
  // Only the object examined is read: a FIFO, a device or a socket in the
  // file's place is never read (the open did not block on it either).
  if (!S_ISREG(st.st_mode)) return Error{kFileNotFound, 0};
  file.fd_ = std::move(fd);
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

}  // namespace platform
