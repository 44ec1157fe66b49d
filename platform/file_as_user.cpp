#include "platform/file_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// Opens `path` for reading on a new thread that takes the account's
// file-system identity. The raw system calls change the calling thread
// alone (the C library's wrappers of setgroups would change every thread of
// the process); the thread ends right after the open, and its identity
// with it.
Error OpenAsUser(const UserAccount& account, const std::string& path, UniqueFd& opened) {
  Error result;
  std::thread opener([&] {
    const std::vector<std::uint32_t> groups = GroupsOfUser(account);
    std::vector<gid_t> list(groups.begin(), groups.end());
    if (::syscall(SYS_setgroups, list.size(), list.data()) != 0) {
      result = LastErrno();
      return;
    }
    ::syscall(SYS_setfsgid, account.gid);
    ::syscall(SYS_setfsuid, account.uid);
    // Both calls answer with the previous value: asking again with an
    // impossible id tells whether the change took.
    if (static_cast<std::uint32_t>(::syscall(SYS_setfsuid, -1)) != account.uid ||
        static_cast<std::uint32_t>(::syscall(SYS_setfsgid, -1)) != account.gid) {
      result = Error{kAccessDenied, EPERM};
      return;
    }
    opened = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.IsValid()) result = LastErrno();
  });
  opener.join();
  return result;
}

}  // namespace

Error ReadFileAsUser(const UserAccount& account, const std::string& path, std::size_t maxBytes, std::string& content) {
  content.clear();
  if (path.empty()) return Error{kFileNotFound, ENOENT};
  UniqueFd fd;
  if (::geteuid() == 0) {
    if (const Error error = OpenAsUser(account, path, fd)) return error;
  } else if (account.uid == ::geteuid()) {
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.IsValid()) return LastErrno();
  } else {
    return Error{kAccessDenied, EPERM};
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return LastErrno();
  if (!S_ISREG(st.st_mode)) return Error{kFileNotFound, 0};
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return Error{kInvalidData, EFBIG};
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastErrno();
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) return Error{kInvalidData, EFBIG};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  content = std::move(text);
  return {};
}

}  // namespace platform
