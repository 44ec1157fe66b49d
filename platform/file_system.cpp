#include "platform/file_system.h"

#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

namespace platform {

namespace {

Error Ok() { return Error{}; }


Error WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return FailedCall();
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return Ok();
}

// The names of an open folder's entries (without "." and ".."), in byte
// order; on a read error none.
Error ReadEntries(DIR* dir, std::vector<std::string>& names) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        const Error error = FailedCall();
        names.clear();
        return error;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return Ok();
}

// statx of a path (relative to a folder descriptor) or, with AT_EMPTY_PATH
// and an empty path, of an open descriptor.
Error StatxInfo(int folder, const char* path, int flags, FileInfo& info) {
  struct statx sx {};
  if (::statx(folder, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return FailedCall();
  }
  info = FileInfo{};
  info.isDirectory = S_ISDIR(sx.stx_mode);
  info.isRegular = S_ISREG(sx.stx_mode);
  info.isSymlink = S_ISLNK(sx.stx_mode);
  info.size = sx.stx_size;
  info.permissions = sx.stx_mode & 07777;
  info.owner = sx.stx_uid;
  info.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  info.inode = sx.stx_ino;
  info.accessTime = sx.stx_atime.tv_sec;
  info.accessNanoseconds = sx.stx_atime.tv_nsec;
  info.modifyTime = sx.stx_mtime.tv_sec;
  info.modifyNanoseconds = sx.stx_mtime.tv_nsec;
  info.createTime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  return Ok();
}

}  // namespace

Error GetFileInfo(const std::string& path, FileInfo& info, bool followLinks) {
  return StatxInfo(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, info);
}

bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

Error CheckAccess(const std::string& path, bool read, bool write, bool execute) {
  const int mode = (read ? R_OK : 0) | (write ? W_OK : 0) | (execute ? X_OK : 0);
  return ::faccessat(AT_FDCWD, path.c_str(), mode == 0 ? F_OK : mode, AT_EACCESS) == 0 ? Ok() : FailedCall();
}

Error MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? Ok() : FailedCall(); }

Error RemoveDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? Ok() : FailedCall(); }

Error RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? Ok() : FailedCall(); }

namespace {

// The names of the entries of an open folder (its descriptor stays open).
Error ListFolder(int folder, std::vector<std::string>& names) {
  UniqueFd listing(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (listing.Get() < 0) return FailedCall();
  DIR* dir = ::fdopendir(listing.Get());
  if (dir == nullptr) return FailedCall();
  listing.Release();  // the stream owns it now
  const Error error = ReadEntries(dir, names);
  ::closedir(dir);
  return error;
}

// What tells a folder apart: its file system, its mount (a bind mount of a
// folder of the same file system has a mount of its own) and its inode.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t mount = 0;
  std::uint64_t inode = 0;
};

Error Identify(int folder, FolderIdentity& identity) {
  struct statx sx {};
  if (::statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return FailedCall();
  identity.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  identity.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  identity.inode = sx.stx_ino;
  return Ok();
}

// One folder of the walk down: its descriptor (given back while it waits
// deep below, see kHeldFolders), its identity, its name in its parent and
// the entries still to remove.
struct Level {
  UniqueFd folder;
  FolderIdentity identity;
  std::string name;
  std::vector<std::string> names;
};

// Descriptors the walk keeps open at most; a folder further up is opened
// again through ".." of its child when the walk comes back to it, and only
// when it is the very folder it left (same file system and inode).
constexpr std::size_t kHeldFolders = 64;

enum class Opened { kFolder, kGone, kFailed };

// Opens `name` of `parent` as a folder without following a link. Something
// else in its place (a link, a file put there since unlink saw a folder) is
// removed as it is.
Opened OpenFolder(int parent, const std::string& name, Level& level, Error& error) {
  level.folder.Reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!level.folder.IsValid()) {
    if (errno == ENOENT) return Opened::kGone;
    if ((errno == ELOOP || errno == ENOTDIR) && (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT)) {
      return Opened::kGone;
    }
    error = FailedCall();
    return Opened::kFailed;
  }
  level.name = name;
  error = Identify(level.folder.Get(), level.identity);
  return error ? Opened::kFailed : Opened::kFolder;
}

// Opens again the folder `parent` through ".." of its child open at `child`,
// only when ".." is still that folder (a tree moved meanwhile never leads the
// walk out of it).
Error Reopen(int child, Level& parent) {
  UniqueFd folder(::openat(child, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!folder.IsValid()) return FailedCall();
  FolderIdentity found;
  if (const Error error = Identify(folder.Get(), found)) return error;
  if (found.device != parent.identity.device || found.inode != parent.identity.inode) {
    errno = ENOENT;
    return FailedCall();
  }
  parent.folder = std::move(folder);
  return Ok();
}

}  // namespace

Error RemoveTreeAt(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  if (errno != EISDIR && errno != EPERM) return FailedCall();
  Error first;
  const auto note = [&first](const Error& error) {
    if (error && !first) first = error;
  };
  std::vector<Level> walk(1);
  Error error;
  const Opened top = OpenFolder(parent, name, walk.back(), error);
  if (top != Opened::kFolder) return error;
  const FolderIdentity tree = walk.back().identity;
  note(ListFolder(walk.back().folder.Get(), walk.back().names));
  while (!walk.empty()) {
    Level& current = walk.back();
    if (!current.names.empty()) {
      const std::string entry = std::move(current.names.back());
      current.names.pop_back();
      if (::unlinkat(current.folder.Get(), entry.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) {
        note(FailedCall());
        continue;
      }
      Level below;
      const Opened opened = OpenFolder(current.folder.Get(), entry, below, error);
      if (opened == Opened::kFailed) note(error);
      if (opened != Opened::kFolder) continue;
      // Another file system, or another mount of this one, is never entered:
      // the folder it is mounted on stays, and with it the way to it.
      if (below.identity.device != tree.device || below.identity.mount != tree.mount) {
        errno = EBUSY;
        note(FailedCall());
        continue;
      }
      note(ListFolder(below.folder.Get(), below.names));
      if (walk.size() >= kHeldFolders) walk[walk.size() - kHeldFolders].folder.Reset();
      walk.push_back(std::move(below));
      continue;
    }
    // Emptied (or as empty as it gets): its parent removes it.
    Level done = std::move(current);
    walk.pop_back();
    if (!walk.empty() && !walk.back().folder.IsValid()) {
      if (const Error lost = Reopen(done.folder.Get(), walk.back())) {
        note(lost);
        return first;
      }
    }
    done.folder.Reset();
    const int holder = walk.empty() ? parent : walk.back().folder.Get();
    if (::unlinkat(holder, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(FailedCall());
  }
  return first;
}

Error RemoveTree(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  const std::string parentPath = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") {
    errno = EINVAL;
    return FailedCall();
  }
  UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.Get() < 0) return errno == ENOENT ? Ok() : FailedCall();
  return RemoveTreeAt(parent.Get(), name);
}

Error RemoveFilesIn(const std::string& path) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (folder.Get() < 0) return FailedCall();
  std::vector<std::string> names;
  if (const Error error = ListFolder(folder.Get(), names)) return error;
  Error first;
  for (const std::string& name : names) {
    if (::unlinkat(folder.Get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno == EISDIR || errno == EPERM) continue;  // a sub-folder stays
    if (!first) first = FailedCall();
  }
  return first;
}

Error CreateEmptyFile(const std::string& path, std::uint32_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return FailedCall();
  // The umask took bits away at creation; the file gets exactly `mode`.
  const bool changed = ::fchmod(fd, mode & 07777) == 0;
  ::close(fd);
  return changed ? Ok() : FailedCall();
}

Error RenameNoReplace(const std::string& source, const std::string& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return Ok();
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return FailedCall();
  }
  // The file system does not know the flag. A file: link() refuses an existing
  // name atomically. A folder cannot be hard-linked: test, then rename.
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    return FailedCall();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::link(source.c_str(), destination.c_str()) != 0) {
      return FailedCall();
    }
    if (::unlink(source.c_str()) != 0) {
      const Error error = FailedCall();
      ::unlink(destination.c_str());
      return error;
    }
    return Ok();
  }
  struct stat existing {};
  if (::lstat(destination.c_str(), &existing) == 0) {
    return Error{kAlreadyExists, EEXIST};
  }
  return ::rename(source.c_str(), destination.c_str()) == 0 ? Ok() : FailedCall();
}

Error ListDirectory(const std::string& path, std::vector<std::string>& names, bool followLink) {
  names.clear();
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    return FailedCall();
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    const Error error = FailedCall();
    ::close(fd);
    return error;
  }
  return ReadEntries(dir.get(), names);
}

std::vector<std::string> PathElements(const std::string& path) {
  std::vector<std::string> elements;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) elements.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

namespace {

// Opens `path` with `flags` (O_NOFOLLOW added) after walking each folder on
// its way from "/" (or the working folder) with openat(O_PATH|O_DIRECTORY|
// O_NOFOLLOW): a link anywhere on the path fails the open (ELOOP or ENOTDIR)
// instead of leading it elsewhere. -1 with errno set on failure.
int OpenWithoutLinks(const std::string& path, int flags, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  const std::vector<std::string> elements = PathElements(path);
  if (elements.empty()) {
    errno = EISDIR;
    return -1;
  }
  UniqueFd folder(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsValid()) return -1;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    UniqueFd next(::openat(folder.Get(), elements[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.IsValid()) return -1;
    folder = std::move(next);
  }
  return ::openat(folder.Get(), elements.back().c_str(), flags | O_NOFOLLOW, mode);
}

}  // namespace

Error CopyFileData(const std::string& source, const std::string& destination, bool exclusive, CopyStep& failed) {
  return CopyFileData(source, destination, exclusive, failed, {});
}

Error CopyFileData(const std::string& source, const std::string& destination, bool exclusive, CopyStep& failed,
                   const std::function<void(const char* data, std::size_t size)>& observe, std::uint64_t maxBytes) {
  failed = CopyStep::kSource;
  UniqueFd in(OpenWithoutLinks(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (in.Get() < 0) {
    if (errno == ELOOP) {
      failed = CopyStep::kSourceNotRegular;
    }
    return FailedCall();
  }
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) {
    return FailedCall();
  }
  if (!S_ISREG(st.st_mode)) {
    failed = CopyStep::kSourceNotRegular;
    return Error{kInvalidFunction, EINVAL};
  }
  // The copy takes the size measured now and no more: a source that another
  // account can write may grow for nothing (a sparse truncate) once it is
  // open, and a copy to its end would write real blocks until the
  // destination's file system is full.
  const std::uint64_t measured = static_cast<std::uint64_t>(st.st_size);
  if (measured > maxBytes) {
    failed = CopyStep::kSourceGrew;
    return Error{kInvalidData, EFBIG};
  }
  failed = CopyStep::kDestination;
  // A new file first; only when that is not asked for and a file is there
  // already, the existing one.
  const int create = O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC;
  UniqueFd out(OpenWithoutLinks(destination, create, st.st_mode & 0777));
  const bool created = out.IsValid();
  if (!created && errno == EEXIST && !exclusive) {
    out = UniqueFd(OpenWithoutLinks(destination, O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0));
  }
  if (out.Get() < 0) {
    if (errno == ELOOP) {
      failed = CopyStep::kDestinationNotRegular;
    }
    return FailedCall();
  }
  struct stat existing {};
  if (::fstat(out.Get(), &existing) != 0) {
    return FailedCall();
  }
  if (!S_ISREG(existing.st_mode)) {
    failed = CopyStep::kDestinationNotRegular;
    return Error{kInvalidFunction, EINVAL};
  }
  // A file of another account is never written into: a root copy would
  // otherwise hand that account what it copies.
  if (!created && existing.st_uid != ::geteuid()) {
    failed = CopyStep::kDestinationNotOwn;
    return Error{kAccessDenied, EPERM};
  }
  if (existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) {
    failed = CopyStep::kSameFile;
    return Error{kInvalidParameter, EINVAL};
  }
  // Truncated only now that it is known to be another regular file.
  if (::ftruncate(out.Get(), 0) != 0) {
    return FailedCall();
  }
  constexpr std::size_t kBlock = 65536;
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  // A source that ends sooner is copied to its end (a digest of the copy
  // then tells); one with bytes beyond the measured size is refused.
  std::uint64_t left = measured;
  for (;;) {
    const std::size_t want = left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    const ssize_t got = ::read(in.Get(), buffer.get(), want);
    if (got == 0) {
      break;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      failed = CopyStep::kSource;
      return FailedCall();
    }
    if (left == 0) {
      failed = CopyStep::kSourceGrew;
      return Error{kInvalidData, EFBIG};
    }
    left -= static_cast<std::uint64_t>(got);
    if (observe) {
      observe(buffer.get(), static_cast<size_t>(got));
    }
    if (const Error error = WriteAll(out.Get(), buffer.get(), static_cast<size_t>(got))) {
      return error;
    }
  }
  if (st.st_atim.tv_sec != 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.Get(), times) != 0) {
      failed = CopyStep::kTimes;
      return FailedCall();
    }
  }
  return out.Close() == 0 ? Ok() : FailedCall();
}

Error SetFileTimes(const std::string& path, std::int64_t accessTime, std::int64_t accessNanoseconds,
                   std::int64_t modifyTime, std::int64_t modifyNanoseconds) {
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(accessTime);
  times[0].tv_nsec = static_cast<long>(accessNanoseconds);
  times[1].tv_sec = static_cast<time_t>(modifyTime);
  times[1].tv_nsec = static_cast<long>(modifyNanoseconds);
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? Ok() : FailedCall();
}


Error RegularFile::Open(const std::string& path, bool forWriting, RegularFile& file) {
  file.Close();
  const int flags = (forWriting ? O_WRONLY | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags, 0644));
  if (fd.Get() < 0) {
    // ELOOP: a link in the file's place; ENXIO: a FIFO without a reader or a
    // device without its driver.
    if (errno == ELOOP || errno == ENXIO) {
      errno = ENOENT;
    }
    return FailedCall();
  }
  FileInfo info;
  if (Error error = StatxInfo(fd.Get(), "", AT_EMPTY_PATH, info)) {
    return error;
  }
  if (!info.isRegular) {
    errno = ENOENT;
    return FailedCall();
  }
  // Emptied only now that it is known to be a regular file.
  if (forWriting && ::ftruncate(fd.Get(), 0) != 0) {
    return FailedCall();
  }
  // Regular files never block; clearing the flag keeps reads plain.
  const int status = ::fcntl(fd.Get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return FailedCall();
  }
  file.fd_ = std::move(fd);
  file.info_ = info;
  return Ok();
}

Error RegularFile::OpenForReading(const std::string& path, RegularFile& file) { return Open(path, false, file); }

Error RegularFile::OpenForWriting(const std::string& path, RegularFile& file) { return Open(path, true, file); }

Error RegularFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  if (!fd_.IsValid()) {
    return Error{kInvalidHandle, 0};
  }
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return Ok();  // beyond any file's end
  }
  for (;;) {
    const ssize_t n = ::pread(fd_.Get(), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return Ok();
    }
    if (errno != EINTR) {
      return FailedCall();
    }
  }
}

Error RegularFile::Read(char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  if (!fd_.IsValid()) {
    return Error{kInvalidHandle, 0};
  }
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), buffer, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return Ok();
    }
    if (errno != EINTR) {
      return FailedCall();
    }
  }
}

Error RegularFile::WriteAll(const char* data, std::size_t size) {
  if (!fd_.IsValid()) {
    return Error{kInvalidHandle, 0};
  }
  return platform::WriteAll(fd_.Get(), data, size);
}

Error RegularFile::Close() { return fd_.Close() == 0 ? Ok() : FailedCall(); }

Error LogFile::Open(const std::string& path, std::uint32_t mode, LogFile& file) {
  file.Close();
  const Error created = CreateEmptyFile(path, mode);
  if (created && created.errnoValue != EEXIST) {
    return created;
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.IsValid()) {
    return FailedCall();
  }
  file.fd_ = std::move(fd);
  return Ok();
}

Error LogFile::Size(std::uint64_t& size) const {
  struct stat st {};
  if (!fd_.IsValid()) {
    return Error{kInvalidHandle, EBADF};
  }
  if (::fstat(fd_.Get(), &st) != 0) {
    return FailedCall();
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return Ok();
}

Error LogFile::Append(const char* data, std::size_t size) {
  std::uint64_t before = 0;
  if (Error error = Size(before)) {
    return error;
  }
  const Error error = platform::WriteAll(fd_.Get(), data, size);
  if (!error) {
    return Ok();
  }
  // Cut back to the end before this write, never beyond the end there is
  // now: an outside cut meanwhile leaves the file as short as it made it.
  std::uint64_t now = 0;
  if (!Size(now) && now > before) {
    while (::ftruncate(fd_.Get(), static_cast<off_t>(before)) != 0 && errno == EINTR) {
    }
  }
  return error;
}

Error ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::string& content) {
  content.clear();
  RegularFile file;
  if (Error error = RegularFile::OpenForReading(path, file)) {
    return error;
  }
  if (file.Info().size > maxBytes) {
    const Error error{kInsufficientBuffer, EFBIG};
    SetLastError(error);
    return error;
  }
  content.reserve(static_cast<std::size_t>(file.Info().size));
  char buffer[64 * 1024];
  for (;;) {
    std::size_t got = 0;
    if (Error error = file.Read(buffer, sizeof buffer, got)) {
      content.clear();
      return error;
    }
    if (got == 0) {
      break;
    }
    // A file that grew after it was examined is cut at the bound, not read on.
    if (content.size() + got > maxBytes) {
      content.clear();
      const Error error{kInsufficientBuffer, EFBIG};
      SetLastError(error);
      return error;
    }
    content.append(buffer, got);
  }
  return Ok();
}

Error ResolvePath(const std::string& path, std::string& resolved) {
  char* found = ::realpath(path.c_str(), nullptr);
  if (found == nullptr) return LastErrno();
  resolved = found;
  std::free(found);
  return {};
}

}  // namespace platform
