/*
 * Makes, reads and removes a folder through which a program run as a user passes a file back.
 * Creation lets mkdtemp choose the name, then changes the owner through a descriptor, and sets
 * path only once both have worked. Reading opens the file first and checks the open descriptor, so
 * type, owner and size are those of the file whose bytes are read. Both clear their output string
 * at the start, so it is empty after a failure.
 */
#include "platform/handoff_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

Error FromErrno(int e) { return Error{ErrorFromErrno(e), e}; }

}  // namespace

Error MakeHandoffFolder(const std::string& parent, const std::string& prefix, const UserAccount& user,
                        std::string& path) {
  path.clear();
  // A slash would move the new folder out of parent, so it is refused before anything is created.
  if (prefix.find('/') != std::string::npos) return Error{kInvalidParameter, EINVAL};
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return LastErrno();
  const std::string made(buffer.data());
  UniqueFd folder(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Error error;
  if (!folder.IsValid()) {
    // Stored before the rmdir below, which may change errno.
    error = LastErrno();
  } else if (::fchown(folder.Get(), user.uid, user.gid) != 0) {
    error = LastErrno();
  }
  if (error) {
    ::rmdir(made.c_str());
    return error;
  }
  path = made;
  return {};
}

Error ReadHandoffFile(const std::string& path, std::uint32_t uid, std::size_t maxBytes, std::string& content) {
  content.clear();
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; S_ISREG then turns it away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsValid()) {
    const int e = errno;
    return e == ELOOP ? Error{kFileNotFound, e} : FromErrno(e);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return LastErrno();
  if (!S_ISREG(st.st_mode)) return Error{kFileNotFound, 0};
  if (st.st_uid != uid) return Error{kAccessDenied, 0};
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return Error{kInvalidData, EFBIG};
  // One byte of room beyond the limit shows growth after fstat: with maxBytes 100, a file of 100
  // bytes passes and a 101st byte read is refused.
  std::string data(maxBytes + 1, '\0');
  std::size_t have = 0;
  while (have < data.size()) {
    const ssize_t got = ::read(fd.Get(), data.data() + have, data.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > maxBytes) return Error{kInvalidData, EFBIG};  // it grew since the check
  data.resize(have);
  content = std::move(data);
  return {};
}

Error RemoveHandoffFolder(const std::string& path) { return RemoveTree(path); }

}  // namespace platform
