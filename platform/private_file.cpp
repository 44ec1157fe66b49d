#include "platform/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "platform/file_lock.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

Error FromErrno(int e) { return Error{ErrorFromErrno(e), e}; }

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error MakePrivateFolder(const std::string& path) {
  if (path.empty()) return Error{kInvalidParameter, EINVAL};
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error{kAccessDenied, 0};
  }
  return Error{};
}

namespace {

constexpr const char* kReplacementSuffix = ".tmp-XXXXXX";

struct Owner {
  uid_t uid;
  gid_t gid;
};

Error Replace(const std::string& path, const std::string& content, std::uint32_t newFileMode, bool keepMode,
              std::optional<Owner> owner = std::nullopt) {
  if (path.empty()) return Error{kInvalidParameter, EINVAL};
  mode_t mode = static_cast<mode_t>(newFileMode & 0777);
  struct stat st {};
  if (keepMode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777 & ~(S_ISUID | S_ISGID);

  std::vector<char> temporary(path.begin(), path.end());
  const std::string suffix = kReplacementSuffix;
  temporary.insert(temporary.end(), suffix.begin(), suffix.end());
  temporary.push_back('\0');
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0) return FromErrno(errno);
  const std::string temporaryPath(temporary.data());

  auto fail = [&](int e) {
    ::unlink(temporaryPath.c_str());
    return FromErrno(e);
  };
  if (::fchmod(fd.Get(), mode) != 0) return fail(errno);
  if (owner && ::fchown(fd.Get(), owner->uid, owner->gid) != 0) return fail(errno);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd.Get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.Get()) != 0) return fail(errno);
  if (fd.Close() != 0) return fail(errno);
  if (::rename(temporaryPath.c_str(), path.c_str()) != 0) return fail(errno);

  // The rename itself survives a crash only once the folder is on disk too.
  UniqueFd folder(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() >= 0) ::fsync(folder.Get());
  return Error{};
}

}  // namespace

Error ReplaceFileAtomically(const std::string& path, const std::string& content, std::uint32_t newFileMode) {
  return Replace(path, content, newFileMode, true);
}

Error ReplacePrivateFile(const std::string& path, const std::string& content) {
  return Replace(path, content, 0600, false);
}

Error ReplaceFileOwnedBy(const std::string& path, const std::string& content, std::uint32_t uid, std::uint32_t gid) {
  return Replace(path, content, 0600, false, Owner{static_cast<uid_t>(uid), static_cast<gid_t>(gid)});
}

Error MakeFolderOwnedBy(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Error{kInvalidParameter, EINVAL};
  UniqueFd parent(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.IsValid()) return FromErrno(errno);
  // mkdirat never follows a link in the last place: EEXIST for anything there.
  if (::mkdirat(parent.Get(), name.c_str(), 0700) != 0) return FromErrno(errno);
  auto fail = [&](int e) {
    ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR);
    return FromErrno(e);
  };
  UniqueFd folder(::openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!folder.IsValid()) return fail(errno);
  struct stat st {};
  if (::fstat(folder.Get(), &st) != 0) return fail(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(EACCES);
  if (::fchmod(folder.Get(), 0700) != 0) return fail(errno);
  if (::fchown(folder.Get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) return fail(errno);
  return Error{};
}

namespace {

Error Restrict(const std::string& path, bool folder, const std::optional<FileOwner>& owner) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
  if (!fd.IsValid()) return errno == ELOOP || errno == ENOTDIR ? Error{kAccessDenied, 0} : FromErrno(errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return FromErrno(errno);
  if ((folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) || st.st_uid != ::geteuid()) {
    return Error{kAccessDenied, 0};
  }
  if (::fchmod(fd.Get(), folder ? 0700 : 0600) != 0) return FromErrno(errno);
  if (owner && ::fchown(fd.Get(), static_cast<uid_t>(owner->uid), static_cast<gid_t>(owner->gid)) != 0) {
    return FromErrno(errno);
  }
  return Error{};
}

}  // namespace

Error RestrictFileTo(const std::string& path, const std::optional<FileOwner>& owner) {
  return Restrict(path, false, owner);
}

Error RestrictFolderTo(const std::string& path, const std::optional<FileOwner>& owner) {
  return Restrict(path, true, owner);
}

Error MakeFolderIn(const std::string& parent, const std::string& prefix, std::string& path) {
  path.clear();
  if (prefix.find('/') != std::string::npos) return Error{kInvalidParameter, EINVAL};
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return FromErrno(errno);
  path = buffer.data();
  return Error{};
}

std::size_t RemoveStaleReplacements(const std::string& folder) {
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folderFd.IsValid()) return 0;
  DIR* listing = ::fdopendir(::dup(folderFd.Get()));
  if (listing == nullptr) return 0;
  const std::string marker = std::string(kReplacementSuffix).substr(0, 5);  // ".tmp-"
  const std::size_t randomPart = std::string(kReplacementSuffix).size() - marker.size();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() <= marker.size() + randomPart ||
        name.compare(name.size() - randomPart - marker.size(), marker.size(), marker) != 0) {
      continue;
    }
    struct stat st {};
    if (::fstatat(folderFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_uid == ::geteuid()) stale.push_back(name);
  }
  ::closedir(listing);
  std::size_t removed = 0;
  for (const std::string& name : stale) {
    if (::unlinkat(folderFd.Get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

namespace {

// A file of the effective user that nobody else may read, write or run.
bool IsPrivate(const struct stat& st) { return st.st_uid == ::geteuid() && !(st.st_mode & (S_IRWXG | S_IRWXO)); }

// Reads from `fd` (at its current offset) the whole file of status `st`,
// when it is at most `maxBytes` long (with `headOnly`, its first `maxBytes`
// bytes whatever its length).
Error ReadOpenFile(int fd, const struct stat& st, std::size_t maxBytes, std::string& content, bool headOnly) {
  content.clear();
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes && !headOnly) {
    return Error{kInvalidData, EFBIG};
  }
  std::vector<char> buffer(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), maxBytes) + 1);
  std::size_t have = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    if (have > maxBytes) {
      if (!headOnly) return Error{kInvalidData, EFBIG};  // grew since the check
      have = maxBytes;
      break;
    }
    if (have == buffer.size()) buffer.resize(std::min(buffer.size() * 2, maxBytes + 1));
  }
  content.assign(buffer.data(), have);
  return Error{};
}

// Reads a file opened without following a link and without blocking, when
// its status (read through the descriptor) passes `accept` and it is at most
// `maxBytes` long (with `headOnly`, its first `maxBytes` bytes whatever its
// length).
template <typename Accept>
Error ReadCheckedFile(const std::string& path, std::size_t maxBytes, std::string& content, Accept accept,
                      bool headOnly = false) {
  content.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    // A link in the last place is refused like any other untrusted file.
    return errno == ELOOP ? Error{kAccessDenied, 0} : FromErrno(errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return FromErrno(errno);
  }
  if (!S_ISREG(st.st_mode) || !accept(st)) {
    return Error{kAccessDenied, 0};
  }
  return ReadOpenFile(fd.Get(), st, maxBytes, content, headOnly);
}

}  // namespace

Error ReadTrustedFile(const std::string& path, std::size_t maxBytes, std::string& content) {
  return ReadCheckedFile(path, maxBytes, content, [](const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH));
  });
}

Error ReadPrivateFile(const std::string& path, std::size_t maxBytes, std::string& content) {
  return ReadCheckedFile(path, maxBytes, content, IsPrivate);
}

Error ReadPrivateFileHead(const std::string& path, std::size_t maxBytes, std::string& content) {
  return ReadCheckedFile(path, maxBytes, content, IsPrivate, true);
}

Error ReadPrivateFileTail(const std::string& path, std::size_t maxBytes, std::string& content, bool* whole) {
  content.clear();
  if (whole != nullptr) *whole = true;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return errno == ELOOP ? Error{kAccessDenied, 0} : FromErrno(errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode) || !IsPrivate(st)) return Error{kAccessDenied, 0};
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > maxBytes) {
    if (::lseek(fd.Get(), static_cast<off_t>(size - maxBytes), SEEK_SET) < 0) return FromErrno(errno);
    if (whole != nullptr) *whole = false;
  }
  // From there on at most maxBytes: bytes appended since the look at the
  // size are left for the next reader.
  return ReadOpenFile(fd.Get(), st, maxBytes, content, true);
}

namespace {

// Opens the private file (created 0600 when missing) and takes an OFD write
// lock on it, waiting up to waitMs. When the name points to another file once
// the lock is held (it was replaced meanwhile), the lock is taken on the new
// one.
Error OpenLockedPrivateFile(const std::string& path, int waitMs, UniqueFd& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return errno == ELOOP ? Error{kAccessDenied, 0} : FromErrno(errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return FromErrno(errno);
    if (!S_ISREG(st.st_mode) || !IsPrivate(st)) return Error{kAccessDenied, 0};
    struct flock lock = WholeFileLock(F_WRLCK);
    while (::fcntl(fd.Get(), F_OFD_SETLK, &lock) != 0) {
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) return FromErrno(errno);
      if (std::chrono::steady_clock::now() >= deadline) return Error{kTimeout, ETIMEDOUT};
      ::usleep(1000);
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      out = std::move(fd);
      return Error{};
    }
    if (std::chrono::steady_clock::now() >= deadline) return Error{kTimeout, ETIMEDOUT};
  }
}

}  // namespace

namespace {

// Where the file's last whole line ends (0 when it holds none): the size
// when it ends with a line feed. Read backwards in pieces.
Error EndOfLastLine(int fd, off_t size, off_t* end) {
  char piece[4096];
  off_t at = size;
  while (at > 0) {
    const off_t from = at > static_cast<off_t>(sizeof piece) ? at - static_cast<off_t>(sizeof piece) : 0;
    const ssize_t got = ::pread(fd, piece, static_cast<std::size_t>(at - from), from);
    if (got < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    if (got != at - from) return Error{kHandleEof, 0};  // the file shrank under its lock
    for (ssize_t i = got; i > 0; --i) {
      if (piece[i - 1] == '\n') {
        *end = from + i;
        return Error{};
      }
    }
    at = from;
  }
  *end = 0;
  return Error{};
}

Error AppendLocked(const std::string& path, const std::string& content, int waitMs, bool wholeLines) {
  UniqueFd fd;
  if (const Error opened = OpenLockedPrivateFile(path, waitMs, fd); opened.code != kSuccess) return opened;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return FromErrno(errno);
  if (wholeLines) {
    // A last line without its end was torn (its writer died in the middle
    // of it, under this lock); no reader takes it, and what follows it would
    // be glued to it.
    off_t end = 0;
    if (const Error found = EndOfLastLine(fd.Get(), st.st_size, &end)) return found;
    if (end != st.st_size) {
      if (::ftruncate(fd.Get(), end) != 0) return FromErrno(errno);
      st.st_size = end;
    }
  }
  const Error written = WriteAll(fd.Get(), content.data(), content.size());
  // A part of the content (a full disk) is taken back: the next append then
  // starts where this one did, not after a torn record.
  if (written && ::ftruncate(fd.Get(), st.st_size) != 0) return FromErrno(errno);
  return written;
}

}  // namespace

Error AppendToPrivateFile(const std::string& path, const std::string& content, int waitMs) {
  return AppendLocked(path, content, waitMs, false);
}

Error AppendLinesToPrivateFile(const std::string& path, const std::string& content, int waitMs) {
  return AppendLocked(path, content, waitMs, true);
}

Error UpdatePrivateFileLocked(const std::string& path, std::size_t pieceBytes, int waitMs,
                              const std::function<void(std::string_view piece)>& feed,
                              const std::function<std::string()>& finish) {
  UniqueFd fd;
  if (const Error opened = OpenLockedPrivateFile(path, waitMs, fd); opened.code != kSuccess) return opened;
  // Opened for appending: reads start at the beginning all the same.
  if (::lseek(fd.Get(), 0, SEEK_SET) < 0) return FromErrno(errno);
  std::vector<char> piece(std::max<std::size_t>(pieceBytes, 1));
  for (;;) {
    const ssize_t got = ::read(fd.Get(), piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    if (got == 0) break;
    feed(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  // The lock is held until the new file has taken the old one's place: a
  // writer waiting for it then finds the new file (OpenLockedPrivateFile).
  return ReplacePrivateFile(path, finish());
}

Error CreateExclusivePrivateFile(const std::string& path, UniqueFd& out) {
  out.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return out.IsValid() ? Error{} : FromErrno(errno);
}

Error OpenPrivateOutputFile(const std::string& path, UniqueFd& out) {
  out.Reset();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.IsValid()) return FromErrno(errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Error{kAccessDenied, 0};
  // Emptied and closed through the descriptor just checked.
  if (::fchmod(fd.Get(), 0600) != 0 || ::ftruncate(fd.Get(), 0) != 0) return FromErrno(errno);
  out = std::move(fd);
  return Error{};
}

Error RemoveOwnRegularFile(const std::string& folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Error{kInvalidName, EINVAL};
  }
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.IsValid()) return FromErrno(errno);
  struct stat st {};
  if (::fstatat(directory.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Error{kAccessDenied, 0};
  if (::unlinkat(directory.Get(), name.c_str(), 0) != 0) return FromErrno(errno);
  return Error{};
}

}  // namespace platform
