/*
 * Keeps registry keys as folders and values as small text files. RegistryStore opens its root
 * folder, turns hive, path and view into a list of levels and lets Walk descend them, one folder
 * descriptor at a time. RegistryKey::Adopt then takes over the last descriptor, and the key's
 * listings, reads and writes work relative to it, not to the stored path text. No lock is taken:
 * writers work on randomly named temporary files and rename them into place.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/environment.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr const char* kValueSuffix = ".regval";
// Temporary files of the writers. The name contains ".regval", so it is never
// a sub-key, and the listings skip it, so it is never a value either.
constexpr const char* kTempPrefix = ".regval-tmp-";
// A value file is read up to its second line end; a file that has not given
// two lines within this size is damaged.
constexpr std::size_t kMaxValueBytes = 1 << 20;

using Fd = UniqueFd;

// Folds A to Z by hand, so the result does not depend on the locale; bytes outside ASCII must be
// equal.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The suffix counts anywhere in the name, not just at its end: "x.regval.bak" is a value entry as
// well, named "x.bak".
bool IsValueEntry(const std::string& name) { return name.find(kValueSuffix) != std::string::npos; }
bool IsTempEntry(const std::string& name) { return name.rfind(kTempPrefix, 0) == 0; }

// "Level" becomes "Level.regval", and the empty name becomes ".regval". A name that already
// contains the suffix is taken as the file name itself.
std::string ValueFileName(const std::string& valueName) {
  return IsValueEntry(valueName) ? valueName : valueName + kValueSuffix;
}

// Different entries can give the same name: "Alpha.regval" and "Alpha.regval.regval" both give
// "Alpha", which is why ListValues removes duplicates.
std::string ValueNameOfEntry(std::string entry) {
  const std::string suffix = kValueSuffix;
  for (std::size_t at = entry.find(suffix); at != std::string::npos; at = entry.find(suffix, at)) {
    entry.erase(at, suffix.size());
  }
  return entry;
}

// "\A//B\" gives "A" and "B". An empty path gives no levels, and Walk then ends at the folder it
// started from.
std::vector<std::string> SplitLevels(const std::string& path) {
  std::vector<std::string> levels;
  std::string level;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!level.empty()) levels.push_back(level);
      level.clear();
    } else {
      level.push_back(c);
    }
  }
  if (!level.empty()) levels.push_back(level);
  return levels;
}

// A level that can name a key folder: not "." or "..", nothing that is a value
// entry, no NUL.
bool IsKeyName(const std::string& name) {
  // ".." would let a path climb out of its parent key, and a NUL would cut the name short once it
  // is passed on through c_str().
  return !name.empty() && name != "." && name != ".." && !IsValueEntry(name) &&
         name.find('\0') == std::string::npos;
}

// Every entry of the folder (not "." and ".."), in byte order.
Error ListEntries(int dirFd, std::vector<std::string>& names) {
  names.clear();
  // A new open of the folder, not a dup: a dup would share its read position
  // with every other listing of the same key.
  const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return LastErrno();
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // Taken before the close below, which may change errno.
    const Error error = LastErrno();
    ::close(copy);
    return error;
  }
  // readdir returns null both at the end and on failure, and errno alone tells the two apart. It
  // is therefore cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && !IsTempEntry(name)) names.push_back(name);
    errno = 0;
  }
  const Error error = LastErrno();
  ::closedir(dir);
  // A listing that broke off is dropped whole, so that no caller takes part of the names for all
  // of them.
  if (error) {
    names.clear();
    return error;
  }
  // readdir promises no order. Sorting here also settles which entry FindIgnoringCase picks when
  // several differ in case: "LEVEL" comes before "level", because capitals have the lower byte
  // values.
  std::sort(names.begin(), names.end());
  return Error{};
}

// The entry of the folder whose name equals `wanted` but for letter case and
// that `accept` admits; the first in byte order, or empty.
template <typename Accept>
std::string FindIgnoringCase(int dirFd, const std::string& wanted, Accept accept) {
  std::vector<std::string> names;
  if (ListEntries(dirFd, names)) return std::string();
  for (const std::string& name : names) {
    if (accept(name) && EqualsIgnoreCase(name, wanted)) return name;
  }
  return std::string();
}

// Opens the key folder `name` below dirFd; the exact name first, then one
// that differs in letter case. A missing folder, a plain file or a link count
// as no key.
Error OpenLevel(int dirFd, const std::string& name, Fd& out, std::string& actualName) {
  // An unusable name looks like a missing key here; Walk tests the name again when it is to create
  // the level.
  if (!IsKeyName(name)) return Error{kFileNotFound, 0};
  // O_DIRECTORY and O_NOFOLLOW make the open fail on plain files and links. The resulting ENOTDIR
  // or ELOOP is reported as not found below.
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  actualName = name;
  int fd = ::openat(dirFd, name.c_str(), flags);
  // The folder is listed only after the exact name was not found, so an exact match costs one call
  // and wins over other spellings.
  if (fd < 0 && errno == ENOENT) {
    // The listing may change errno, so it is set again when nothing matched; the error mapping
    // below depends on it.
    actualName = FindIgnoringCase(dirFd, name, [](const std::string& n) { return !IsValueEntry(n); });
    if (!actualName.empty()) fd = ::openat(dirFd, actualName.c_str(), flags);
    else errno = ENOENT;
  }
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Error{kFileNotFound, ENOENT};
    return LastErrno();
  }
  out = Fd(fd);
  return Error{};
}

// Walks `levels` down from startFd, creating missing folders when asked.
Error Walk(int startFd, const std::string& startFolder, const std::vector<std::string>& levels, bool create,
           Fd& out, std::string& folder) {
  // Works on a duplicate, so the caller keeps startFd and the loop can replace its current folder
  // freely. With no levels the duplicate itself is the result.
  Fd current(::fcntl(startFd, F_DUPFD_CLOEXEC, 0));
  if (current.Get() < 0) return LastErrno();
  folder = startFolder;
  for (const std::string& level : levels) {
    Fd next;
    std::string actual;
    Error error = OpenLevel(current.Get(), level, next, actual);
    if (error.code == kFileNotFound && create) {
      // OpenLevel reports bad names as not found too. Without this test mkdirat could create a
      // folder called "x.regval", which would then count as a value.
      if (!IsKeyName(level)) return Error{kInvalidName, 0};
      // EEXIST is accepted because another process may have made the folder since the first
      // attempt; opening it again decides whether it is usable.
      if (::mkdirat(current.Get(), level.c_str(), 0755) != 0 && errno != EEXIST) return LastErrno();
      error = OpenLevel(current.Get(), level, next, actual);
      if (error.code == kFileNotFound) return Error{kAlreadyExists, EEXIST};  // a plain file holds the name
    }
    if (error) return error;
    current = std::move(next);
    // Adds the spelling found on disk, so opening "software" can give a folder ending in
    // "/SOFTWARE".
    folder += "/" + actual;
  }
  out = std::move(current);
  return Error{};
}

// On false, errno still describes the failed write; WriteValueLine reads it from there.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Splits the first two lines of a value file; false when there are not two.
bool SplitValueLines(const std::string& content, std::string& line1, std::string& line2) {
  auto stripCr = [](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  const std::size_t end1 = content.find('\n');
  // Set even when the function then returns false, so ReadValue can hand out the first line of a
  // damaged file.
  line1 = stripCr(content.substr(0, end1));
  // "[STR]\n" has its line end at 5 and a size of 6, so no second line follows. "[STR]\n\n" has
  // size 7 and an empty second line, which is valid.
  if (end1 == std::string::npos || end1 + 1 >= content.size()) return false;
  const std::size_t end2 = content.find('\n', end1 + 1);
  // In "[STR]\nok\n" the line ends are at 5 and 8, so 8 - 5 - 1 = 2 characters are taken. Without
  // a second line end the rest of the content is the line.
  line2 = stripCr(content.substr(end1 + 1, end2 == std::string::npos ? std::string::npos : end2 - end1 - 1));
  return true;
}

}  // namespace

// The text is also the name of the hive's folder, so changing it would detach existing stores.
const char* RegistryHiveName(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::kClassesRoot: return "HKEY_CLASSES_ROOT";
    case RegistryHive::kCurrentUser: return "HKEY_CURRENT_USER";
    default: return "HKEY_LOCAL_MACHINE";
  }
}

std::string RegistryViewPath(RegistryHive hive, const std::string& path, RegistryView view) {
  if (hive != RegistryHive::kLocalMachine || view != RegistryView::kForce32) return path;
  const std::vector<std::string> levels = SplitLevels(path);
  if (levels.empty() || !EqualsIgnoreCase(levels[0], "SOFTWARE")) return path;
  // A path that already names the 32-bit branch stays as it is; otherwise mapping it twice would
  // insert the level twice.
  if (levels.size() > 1 && EqualsIgnoreCase(levels[1], "WOW6432Node")) return path;
  // The first level keeps the caller's spelling: "software/X" becomes "software\WOW6432Node\X".
  std::string mapped = levels[0] + "\\WOW6432Node";
  for (std::size_t i = 1; i < levels.size(); ++i) mapped += "\\" + levels[i];
  return mapped;
}

std::string RegistryDefaultRoot() {
  std::string overridden;
  if (GetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", overridden) && !overridden.empty()) return overridden;
  return "/var/lib/Quorvane/registry";
}

// --- RegistryKey ----------------------------------------------------------------

RegistryKey::~RegistryKey() { Close(); }

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : fd_(other.fd_), writable_(other.writable_), folder_(std::move(other.folder_)) {
  // Leaves the source closed, so that its destructor does not close the descriptor this key now
  // owns.
  other.fd_ = -1;
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    writable_ = other.writable_;
    folder_ = std::move(other.folder_);
    other.fd_ = -1;
  }
  return *this;
}

// May be called repeatedly; the reset to -1 keeps a descriptor number from being closed twice,
// when it might already belong to another file.
void RegistryKey::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  writable_ = false;
  folder_.clear();
}

Error RegistryKey::Adopt(int fd, std::string folder, bool writable) {
  // Ownership starts before the check, so a refused descriptor is closed on return. The key's
  // former folder is given up only after the check has passed.
  Fd owned(fd);
  // AT_EACCESS tests with the effective user and group, the ones that later file operations use,
  // instead of the real ones.
  if (writable && ::faccessat(owned.Get(), ".", W_OK, AT_EACCESS) != 0) return LastErrno();
  Close();
  fd_ = owned.Release();
  writable_ = writable;
  folder_ = std::move(folder);
  return Error{};
}

Error RegistryKey::OpenSubKey(const std::string& path, bool writable, RegistryKey& key) const {
  if (!IsOpen()) return Error{kInvalidHandle, 0};
  Fd fd;
  std::string folder;
  // The parent's writable_ is not consulted; Adopt checks the target folder itself. Because Walk
  // is finished before Adopt closes anything, `key` may be this same object.
  if (Error error = Walk(fd_, folder_, SplitLevels(path), false, fd, folder)) return error;
  return key.Adopt(fd.Release(), std::move(folder), writable);
}

Error RegistryKey::CreateSubKey(const std::string& path, RegistryKey& key) const {
  if (!IsOpen()) return Error{kInvalidHandle, 0};
  if (!writable_) return Error{kAccessDenied, 0};
  Fd fd;
  std::string folder;
  // Levels that exist are opened and reused, so creating a key twice succeeds.
  if (Error error = Walk(fd_, folder_, SplitLevels(path), true, fd, folder)) return error;
  return key.Adopt(fd.Release(), std::move(folder), true);
}

Error RegistryKey::ListSubKeys(std::vector<std::string>& names) const {
  names.clear();
  if (!IsOpen()) return Error{kInvalidHandle, 0};
  std::vector<std::string> entries;
  if (Error error = ListEntries(fd_, entries)) return error;
  for (const std::string& entry : entries) {
    // Goes by the name alone: a plain file without the suffix is listed, although opening it as a
    // key gives kFileNotFound.
    if (!IsValueEntry(entry)) names.push_back(entry);
  }
  return Error{};
}

Error RegistryKey::ListValues(std::vector<std::string>& names) const {
  names.clear();
  if (!IsOpen()) return Error{kInvalidHandle, 0};
  std::vector<std::string> entries;
  if (Error error = ListEntries(fd_, entries)) return error;
  for (const std::string& entry : entries) {
    if (IsValueEntry(entry)) names.push_back(ValueNameOfEntry(entry));
  }
  // The entries were sorted with their suffix, which can differ: "a-b.regval" comes before
  // "a.regval", but "a" before "a-b". Sorting again also brings duplicates together for unique.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return Error{};
}

Error RegistryKey::ReadValue(const std::string& name, RegistryValue& value) const {
  value = RegistryValue{};
  if (!IsOpen()) return Error{kInvalidHandle, 0};
  // A "/" would lead openat out of this folder, as in "../x", so such a name counts as missing.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return Error{kFileNotFound, ENOENT};
  }
  const std::string file = ValueFileName(name);
  // O_NONBLOCK lets the open of a FIFO return at once; the file type check below then turns it
  // away.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd fd(::openat(fd_, file.c_str(), flags));
  if (fd.Get() < 0 && errno == ENOENT) {
    const std::string actual = FindIgnoringCase(fd_, file, [](const std::string& n) { return IsValueEntry(n); });
    if (!actual.empty()) fd = Fd(::openat(fd_, actual.c_str(), flags));
    else errno = ENOENT;
  }
  if (fd.Get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return Error{kFileNotFound, ENOENT};
    return LastErrno();
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) return LastErrno();
  if (!S_ISREG(info.st_mode)) return Error{kFileNotFound, ENOENT};

  std::string content;
  bool complete = false;  // two line ends seen, or the whole file read
  char buffer[4096];
  // The size is tested before each read, so the content can exceed the limit by at most one buffer
  // of 4096 bytes.
  while (!complete && content.size() <= kMaxValueBytes) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    content.append(buffer, static_cast<std::size_t>(n));
    const std::size_t first = content.find('\n');
    // A read of 0 bytes is the end of the file, which also completes a second line that has no
    // line end.
    complete = n == 0 || (first != std::string::npos && content.find('\n', first + 1) != std::string::npos);
  }
  std::string line2;
  const bool twoLines = SplitValueLines(content, value.typeLine, line2);
  if (value.typeLine == "[STR]") {
    value.type = RegistryValue::Type::kString;
  } else if (value.typeLine == "[INT]") {
    value.type = RegistryValue::Type::kInteger;
  } else {
    return Error{kInvalidData, 0};
  }
  // An overlong second line still splits into two lines, but cut off; `complete` being false is
  // what exposes it.
  if (!twoLines || !complete) return Error{kInvalidData, 0};
  value.data = std::move(line2);
  return Error{};
}

Error RegistryKey::WriteString(const std::string& name, const std::string& text) const {
  return WriteValueLine(name, "[STR]", text);
}

Error RegistryKey::WriteInteger(const std::string& name, std::int32_t number) const {
  return WriteValueLine(name, "[INT]", std::to_string(number));
}

Error RegistryKey::WriteValueLine(const std::string& name, const std::string& typeLine, const std::string& data) const {
  if (!IsOpen()) return Error{kInvalidHandle, 0};
  if (!writable_) return Error{kAccessDenied, 0};
  // Reading accepts a name with the suffix, writing does not: ListValues would strip it and show
  // the value under another name.
  if (IsValueEntry(name) || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return Error{kInvalidName, 0};
  }
  // A line end would push the rest of the text into the ignored lines. The limit of 524288 bytes
  // leaves room for the type line, so ReadValue can read back what was written here.
  if (data.find_first_of("\r\n") != std::string::npos || data.size() > kMaxValueBytes / 2) {
    return Error{kInvalidParameter, 0};
  }
  // Replace the file the value already has, whatever the case of its name.
  std::string target = ValueFileName(name);
  const std::string existing = FindIgnoringCase(fd_, target, [](const std::string& n) { return IsValueEntry(n); });
  if (!existing.empty()) target = existing;

  unsigned char random[8];
  if (Error error = FillRandom(random, sizeof random)) return error;
  std::string temp = kTempPrefix;
  for (unsigned char byte : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    temp += hex;
  }
  // O_EXCL makes a clash of temporary names fail instead of overwriting another writer's file.
  // Returning here without unlinking is right for the same reason: the file is not this writer's.
  Fd file(::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.Get() < 0) return LastErrno();
  Error error;
  // The data is flushed before the rename; otherwise a crash could leave the final name on a file
  // whose content never reached the disk.
  if (!WriteAll(file.Get(), typeLine + "\n" + data + "\n") || ::fsync(file.Get()) != 0) error = LastErrno();
  file.Reset();
  // A reader that already opened the old file goes on reading the old content; later opens find
  // the new one.
  if (!error && ::renameat(fd_, temp.c_str(), fd_, target.c_str()) != 0) error = LastErrno();
  if (error) {
    ::unlinkat(fd_, temp.c_str(), 0);
    return error;
  }
  ::fsync(fd_);  // make the rename itself durable
  return Error{};
}

// --- RegistryStore --------------------------------------------------------------

Error RegistryStore::OpenKey(RegistryHive hive, const std::string& path, RegistryView view, bool writable,
                             RegistryKey& key) const {
  // Without O_NOFOLLOW, so the root itself may be a link; the levels below it may not.
  Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error{kFileNotFound, ENOENT};
    return LastErrno();
  }
  // The view is applied before the hive is put in front, because RegistryViewPath expects
  // "SOFTWARE" as the first level.
  std::vector<std::string> levels = SplitLevels(RegistryViewPath(hive, path, view));
  levels.insert(levels.begin(), RegistryHiveName(hive));
  Fd fd;
  std::string folder;
  if (Error error = Walk(root.Get(), root_, levels, false, fd, folder)) return error;
  return key.Adopt(fd.Release(), std::move(folder), writable);
}

Error RegistryStore::CreateKey(RegistryHive hive, const std::string& path, RegistryView view, RegistryKey& key) const {
  std::error_code ec;
  // An existing root is no error, so this also serves stores already in use.
  std::filesystem::create_directories(root_, ec);
  if (ec) return Error{ErrorFromErrno(ec.value()), ec.value()};
  Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) return LastErrno();
  std::vector<std::string> levels = SplitLevels(RegistryViewPath(hive, path, view));
  levels.insert(levels.begin(), RegistryHiveName(hive));
  Fd fd;
  std::string folder;
  if (Error error = Walk(root.Get(), root_, levels, true, fd, folder)) return error;
  return key.Adopt(fd.Release(), std::move(folder), true);
}

}  // namespace platform
