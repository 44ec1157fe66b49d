// Tests that start a server need a port nobody uses. The server (often
// another program, e.g. Python) binds it some time after it was picked, so
// the port is not one of the range the kernel hands out to outgoing
// connections and to sockets bound to port 0: a client of any test running
// beside this one could take such a port meanwhile (a run on a loaded
// machine failed so, "Address already in use"). A port handed out is
// reserved by a file for a few minutes, so tests running at once never get
// the same one; the hub's test harness draws its ports by the same rule.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace platform::testing {

namespace free_port_detail {

// Binds 127.0.0.1:port (port 0: one the system picks) without address reuse,
// so a port in any use fails; answers the bound port or -1.
inline int BindLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  int bound = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    bound = ntohs(address.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace free_port_detail

inline int FreeLoopbackPort() {
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low - 1024 >= 2000) {
    const char* folder = "/tmp/orvalon-test-ports";
    ::mkdir(folder, 01777);
    std::uniform_int_distribution<int> pick(std::max(1024, low - 10000), low - 1);
    for (int tries = 0; tries < 10000; ++tries) {
      const int port = pick(random);
      const std::string mark = std::string(folder) + "/" + std::to_string(port);
      const int fd = ::open(mark.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) {
        ::close(fd);
      } else {
        // Taken by another test less than five minutes ago, or a reservation
        // that has run out and is renewed for this one.
        struct stat status{};
        if (errno != EEXIST || ::lstat(mark.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            std::time(nullptr) - status.st_mtime < 300 || ::utimensat(AT_FDCWD, mark.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
          continue;
        }
      }
      if (free_port_detail::BindLoopback(port) == port) return port;
    }
  }
  return free_port_detail::BindLoopback(0);
}

// The content of a "server.port.http" file naming a free port.
inline std::string FreePortFileText() { return std::to_string(FreeLoopbackPort()) + "\n"; }

}  // namespace platform::testing
