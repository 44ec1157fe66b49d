#include "platform/window_message.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/runtime_dir.h"
#include "platform/socket_path.h"

namespace platform {
namespace {

// Socket file names carry a suffix, so that a window class can never take
// the name of a pipe or another runtime object.
std::string SocketName(const std::string& windowClass) {
  if (!IsPlainObjectName(windowClass)) return {};
  return windowClass + ".window";
}

constexpr int kPostWaitSeconds = 2;

void PutLittleEndian(unsigned char* at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t GetLittleEndian(const unsigned char* at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

}  // namespace

std::string WindowSocketPath(const std::string& windowClass) {
  const std::string name = SocketName(windowClass);
  return name.empty() ? std::string() : NamedObjectPath(name);
}

std::string WindowSocketPathOfUser(const std::string& windowClass, std::uint32_t uid) {
  const std::string name = SocketName(windowClass);
  return name.empty() ? std::string() : RuntimeDirectoryOfUser(uid) + "/" + name;
}

Error PostWindowMessage(const std::string& path, const WindowMessage& message) {
  sockaddr_un address{};
  if (!FillUnixAddress(path, address)) return Error{kInvalidWindowHandle, 0};
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) return LastErrno();
  // A full queue is waited on for a short while (the receiver reads all the
  // time), never for ever.
  const timeval limit{kPostWaitSeconds, 0};
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return LastErrno();
  unsigned char record[kWindowMessageRecordSize];
  PutLittleEndian(record, message.message, 4);
  PutLittleEndian(record + 4, message.wParam, 8);
  PutLittleEndian(record + 12, static_cast<std::uint64_t>(message.lParam), 8);
  for (;;) {
    const ssize_t sent = sendto(fd.Get(), record, sizeof record, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent == static_cast<ssize_t>(sizeof record)) return {};
    if (sent >= 0) return Error{kGenFailure, 0};
    switch (errno) {
      case EINTR:
        continue;
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR:
      case EPROTOTYPE:  // a stream socket or another object holds the name
        return Error{kInvalidWindowHandle, errno};
      case EAGAIN:
      case ETIMEDOUT:
        return Error{kBusy, errno};
      default:
        return LastErrno();
    }
  }
}

WindowMessageReceiver::WindowMessageReceiver(std::string path, UniqueFd socket, UniqueFd lock)
    : path_(std::move(path)), socket_(std::move(socket)), lock_(std::move(lock)) {}

WindowMessageReceiver::~WindowMessageReceiver() {
  // The socket goes before its lock, so a new receiver never meets ours.
  unlink(path_.c_str());
  socket_.Reset();
  // The lock file stays: removing it could let two receivers lock two files
  // of one name.
}

std::unique_ptr<WindowMessageReceiver> WindowMessageReceiver::Listen(const std::string& path, Error& error) {
  error = {};
  sockaddr_un address{};
  if (!FillUnixAddress(path, address)) {
    error = path.empty() ? Error{kInvalidName, EINVAL} : Error{kFilenameExcedRange, ENAMETOOLONG};
    return nullptr;
  }
  error = EnsureSocketFolder(SocketFolder(path));
  if (error) return nullptr;
  UniqueFd lock;
  error = ClaimSocketPath(path, lock);
  if (error) return nullptr;
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.IsValid()) {
    error = LastErrno();
    return nullptr;
  }
  const int on = 1;
  // On Linux a socket file takes the mode of the socket's own inode (less
  // the umask), so the file is never open to others, not even between bind
  // and chmod; the chmod makes the mode exact whatever the umask.
  // Credentials ride on every record from the first one on.
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 || fchmod(fd.Get(), 0600) != 0 ||
      bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = LastErrno();
    return nullptr;
  }
  if (chmod(path.c_str(), 0600) != 0) {
    error = LastErrno();
    unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<WindowMessageReceiver>(new WindowMessageReceiver(path, std::move(fd), std::move(lock)));
}

Error WindowMessageReceiver::Receive(WindowMessage& message, const StopEvent* stop, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  const std::uint32_t ownUid = geteuid();
  for (;;) {
    int waitMs = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = static_cast<int>(std::max<long long>(left, 0));
    }
    pollfd entries[2] = {{socket_.Get(), POLLIN, 0}, {stop ? stop->NativeValue() : -1, POLLIN, 0}};
    const int ready = poll(entries, 2, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    if (entries[1].revents & POLLIN) return Error{kOperationAborted, ECANCELED};
    if (ready == 0) return Error{kWaitTimeout, ETIMEDOUT};

    // One byte more than a record, so that a longer datagram shows.
    unsigned char record[kWindowMessageRecordSize + 1];
    iovec part{record, sizeof record};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(socket_.Get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return LastErrno();
    }
    bool admitted = false;
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
      if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_CREDENTIALS &&
          item->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
        admitted = credentials.uid == 0 || credentials.uid == ownUid;
      }
    }
    if (!admitted || got != static_cast<ssize_t>(kWindowMessageRecordSize) || (header.msg_flags & MSG_TRUNC)) {
      ++dropped_;
      continue;
    }
    message.message = static_cast<std::uint32_t>(GetLittleEndian(record, 4));
    message.wParam = GetLittleEndian(record + 4, 8);
    message.lParam = static_cast<std::int64_t>(GetLittleEndian(record + 12, 8));
    return {};
  }
}

}  // namespace platform
