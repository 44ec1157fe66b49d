#include "platform/socket_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace platform {

bool FillUnixAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  return true;
}

std::string SocketFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

Error EnsureSocketFolder(const std::string& folder) {
  const mode_t mode = geteuid() == 0 ? 0755 : 0700;
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') {
      const std::string prefix = folder.substr(0, at);
      if (mkdir(prefix.c_str(), at == folder.size() ? mode : 0755) != 0 && errno != EEXIST) return LastErrno();
    }
  }
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return LastErrno();
  if (!S_ISDIR(info.st_mode) || (info.st_uid != 0 && info.st_uid != geteuid())) {
    return Error{kAccessDenied, EACCES};
  }
  return {};
}

Error ClaimSocketPath(const std::string& path, UniqueFd& lock) {
  const std::string lockPath = path + ".lock";
  UniqueFd lockFd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lockFd.IsValid()) return LastErrno();
  // This process's last server of the path may still be on its way out (its
  // lock goes last), so a held lock is tried again for a moment before it
  // counts as another server's.
  int locked = -1;
  for (int tries = 0; tries < 100; ++tries) {
    locked = flock(lockFd.Get(), LOCK_EX | LOCK_NB);
    if (locked == 0 || errno != EWOULDBLOCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (locked != 0) return errno == EWOULDBLOCK ? Error{kAlreadyExists, EADDRINUSE} : LastErrno();
  // Holding the lock, whatever socket is left at the path is a dead
  // server's; anything else there is not ours to remove.
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return Error{kAlreadyExists, EEXIST};
    unlink(path.c_str());
  }
  lock = std::move(lockFd);
  return {};
}

}  // namespace platform
