/*
 * Carries length-prefixed messages over AF_UNIX stream sockets and reports failures in
 * Windows-style codes. Listen hands out one shared listener per path within the process, and
 * Accept waits on it together with an optional StopEvent and admits a peer by the uid the kernel
 * reports. Clients use ConnectPipe, or ConnectPipeOfUser when the server must run under a given
 * account. Both sides end up with a PipeConnection that owns its descriptor; a read that times
 * out, is aborted or fails in the body closes it, because the frames would no longer line up.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "platform/environment.h"
#include "platform/path_walk.h"
#include "platform/runtime_dir.h"
#include "platform/socket_path.h"

namespace platform {
namespace {

Error ErrorOf(std::uint32_t code, int errnoValue) { return Error{code, errnoValue}; }

// Socket errors in the words the pipe callers compare.
Error SocketError(int errnoValue) {
  switch (errnoValue) {
    case EPIPE:
    case ECONNRESET:
      return ErrorOf(kBrokenPipe, errnoValue);
    // A missing socket file and one that nobody listens on both count as no pipe of that name.
    case ENOENT:
    case ECONNREFUSED:
      return ErrorOf(kFileNotFound, errnoValue);
    // A non-blocking connect fails this way when the listener's queue is full.
    case EAGAIN:
      return ErrorOf(kPipeBusy, errnoValue);
    default:
      return Error{ErrorFromErrno(errnoValue), errnoValue};
  }
}

// The credentials are those in effect when the peer called connect or listen. If the query fails,
// uid and pid keep the values they had.
void ReadPeer(int fd, std::uint32_t& uid, std::uint32_t& pid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
    uid = credentials.uid;
    pid = static_cast<std::uint32_t>(credentials.pid);
  }
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll: -1 without a deadline.
int MillisecondsLeft(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // A deadline already past gives 0; a negative number would make poll wait without end.
  return static_cast<int>(std::clamp<long long>(left, 0, 0x7FFFFFFF));
}

// Reads exactly `size` bytes; kBrokenPipe when the peer closes first,
// kWaitTimeout at the deadline, kOperationAborted once `abort` or
// `alsoAbort` is signalled.
Error ReadExactly(int fd, char* data, std::size_t size, const std::optional<Clock::time_point>& deadline = {},
                  const StopEvent* abort = nullptr, const StopEvent* alsoAbort = nullptr) {
  std::size_t done = 0;
  while (done < size) {
    if (deadline || abort || alsoAbort) {
      // poll skips negative descriptors, so a missing event needs no case of its own and the
      // indexes stay fixed.
      pollfd entries[3] = {{fd, POLLIN, 0},
                           {abort ? abort->NativeValue() : -1, POLLIN, 0},
                           {alsoAbort ? alsoAbort->NativeValue() : -1, POLLIN, 0}};
      const int ready = poll(entries, 3, MillisecondsLeft(deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return LastErrno();
      }
      // Tested before the timeout and the data, so a signalled event wins even when bytes are
      // waiting.
      if ((entries[1].revents | entries[2].revents) & POLLIN) return ErrorOf(kOperationAborted, ECANCELED);
      if (ready == 0) return ErrorOf(kWaitTimeout, ETIMEDOUT);
    }
    // A hang-up also wakes poll; recv then returns what is left, 0 or an error.
    const ssize_t got = recv(fd, data + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return ErrorOf(kBrokenPipe, EPIPE);
    } else if (errno != EINTR) {
      return SocketError(errno);
    }
  }
  return {};
}

std::mutex listenersMutex;
// Weak entries, so that the map does not keep a listener alive after its last user.
std::map<std::string, std::weak_ptr<PipeListener>> listeners;  // guarded by listenersMutex

}  // namespace

std::string PipePath(const std::string& name) { return NamedObjectPath(name); }

std::string PipePathOfUser(const std::string& name, std::uint32_t uid) {
  // The name is joined to the folder by hand here, so it is checked first; a refused name gives an
  // empty path.
  if (!IsPlainObjectName(name)) return {};
  return RuntimeDirectoryOfUser(uid) + "/" + name;
}

bool PipePeerPolicy::Admits(std::uint32_t uid) const {
  // Without anyLocalUser an empty list admits nobody.
  return anyLocalUser || std::find(uids.begin(), uids.end(), uid) != uids.end();
}

// Nothing here reads the counter back, so an event once signalled stays signalled and wakes all
// its waiters.
StopEvent::StopEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopEvent::~StopEvent() {
  if (fd_ >= 0) close(fd_);
}

void StopEvent::Signal() {
  const std::uint64_t one = 1;
  // The write can fail on a full counter, but then the event is already signalled.
  ssize_t ignored = write(fd_, &one, sizeof one);
  (void)ignored;
}

bool StopEvent::IsSignalled() const { return Wait(0); }

// Zero only looks. A negative timeout waits without end and stays unchanged after EINTR; a
// positive one is cut to the time left.
bool StopEvent::Wait(int timeoutMs) const {
  pollfd entry{fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int rc = poll(&entry, 1, timeoutMs);
    if (rc >= 0 || errno != EINTR) return rc > 0;
    if (timeoutMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

PipeConnection::PipeConnection(int fd) : fd_(fd) { ReadPeer(fd_, peerUid_, peerPid_); }

PipeConnection::~PipeConnection() { Close(); }

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : fd_(other.fd_), peerUid_(other.peerUid_), peerPid_(other.peerPid_) {
  // Leaves a single owner; otherwise the second destructor would close a number that may by then
  // belong to another file.
  other.fd_ = -1;
}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    peerUid_ = other.peerUid_;
    peerPid_ = other.peerPid_;
    other.fd_ = -1;
  }
  return *this;
}

// A repeated call does nothing, and Read, Write and Flush answer kInvalidHandle afterwards.
void PipeConnection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Error PipeConnection::Write(const std::string& message) {
  if (fd_ < 0) return ErrorOf(kInvalidHandle, EBADF);
  if (message.size() > kPipeMessageCap) return ErrorOf(kInvalidParameter, EMSGSIZE);
  const auto size = static_cast<std::uint32_t>(message.size());
  std::string frame(4, '\0');
  // Lowest byte first: a length of 300 (0x12C) is sent as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  frame += message;
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
    // process. send may take only part of the frame, hence the loop.
    const ssize_t sent = send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
    } else if (errno != EINTR) {
      return SocketError(errno);
    }
  }
  return {};
}

Error PipeConnection::Read(std::string& message) { return Read(message, kPipeMessageCap, -1); }

Error PipeConnection::Read(std::string& message, std::size_t cap, int timeoutMs, const StopEvent* abort,
                           const StopEvent* alsoAbort) {
  if (fd_ < 0) return ErrorOf(kInvalidHandle, EBADF);
  std::optional<Clock::time_point> deadline;
  // One deadline covers header and body, so a peer that sends byte by byte cannot stretch the
  // wait.
  if (timeoutMs >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char header[4];
  Error error = ReadExactly(fd_, reinterpret_cast<char*>(header), sizeof header, deadline, abort, alsoAbort);
  if (error) {
    // Part of the header may be consumed already, and the next Read would then take the wrong
    // bytes for a length.
    if (error.code == kWaitTimeout || error.code == kOperationAborted) Close();
    return error;
  }
  // The top byte is widened first because shifting a value of 128 or more by 24 would not fit an
  // int.
  const std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
  // Tested before the body is allocated, so the peer's number alone cannot demand more memory than
  // the cap. The body stays unread, hence the close.
  if (size > std::min(cap, kPipeMessageCap)) {
    Close();
    return ErrorOf(kInvalidData, EMSGSIZE);
  }
  std::string body(size, '\0');
  error = ReadExactly(fd_, body.data(), body.size(), deadline, abort, alsoAbort);
  if (error) {
    // Half a message read: the connection cannot be read in step any more.
    Close();
    return error;
  }
  message = std::move(body);
  return {};
}

Error PipeConnection::Flush() {
  if (fd_ < 0) return ErrorOf(kInvalidHandle, EBADF);
  // An AF_UNIX sender's queue holds what the reader has not consumed yet.
  int waitMs = 1;
  for (;;) {
    int unread = 0;
    if (ioctl(fd_, SIOCOUTQ, &unread) != 0) return LastErrno();
    if (unread == 0) return {};
    // No events are asked for, since poll reports POLLHUP and POLLERR regardless.
    pollfd entry{fd_, 0, 0};
    if (poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR))) return ErrorOf(kPipeNotConnected, ENOTCONN);
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    // The pauses grow 1, 2, 4, 8, 16 and then stay at 20 ms.
    waitMs = std::min(waitMs * 2, 20);
  }
}

PipeListener::PipeListener(std::string path, PipePeerPolicy policy, int fd, int lockFd)
    : path_(std::move(path)), policy_(std::move(policy)), fd_(fd), lockFd_(lockFd) {}

// The path goes first and the lock last, so the claim is still held while the socket file is
// removed.
PipeListener::~PipeListener() {
  unlink(path_.c_str());
  close(fd_);
  // The lock file stays: removing it could let two processes lock two files
  // of one name.
  close(lockFd_);
}

std::shared_ptr<PipeListener> PipeListener::Listen(const std::string& path, const PipePeerPolicy& policy,
                                                   Error& error, int backlog) {
  error = {};
  // Held through the whole call, so two threads cannot both set up the same path.
  std::lock_guard<std::mutex> lock(listenersMutex);
  auto& slot = listeners[path];
  // A live listener is returned as it is; the policy and backlog of this call are not applied to
  // it.
  if (auto existing = slot.lock()) return existing;

  // The socket is bound and made to listen under a name of its own, then
  // renamed to the path: a client that finds the path can connect at once
  // (a socket file that does not listen yet would refuse it).
  const std::string unready = path + "~";
  sockaddr_un address{};
  // The longer temporary name is the one measured, so the final path fits as well.
  if (path.empty() || !FillUnixAddress(unready, address)) {
    error = (path.empty() ? ErrorOf(kInvalidName, EINVAL) : ErrorOf(kFilenameExcedRange, ENAMETOOLONG));
    return nullptr;
  }
  error = EnsureSocketFolder(SocketFolder(path));
  if (error) return nullptr;
  UniqueFd claim;
  error = ClaimSocketPath(path, claim);
  if (error) {
    listeners.erase(path);
    return nullptr;
  }
  // From here each failure has to close the lock descriptor by hand, until the listener takes it
  // over.
  const int lockFd = claim.Release();
  // Non-blocking, because another thread may take the client between poll and accept4, which would
  // otherwise block and miss the stop event.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = LastErrno();
    close(lockFd);
    return nullptr;
  }
  // A name left by a server that died before its rename is ours to reuse:
  // the folder is ours and the claim is held. Nobody knows the name, so the
  // mode is set before anyone can connect.
  unlink(unready.c_str());
  // The order matters: the mode is set before listen, and rename comes last and replaces a socket
  // file left at the path in one step.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(unready.c_str(), policy.anyLocalUser ? 0666 : 0600) != 0 || listen(fd, std::max(backlog, 0)) != 0 ||
      rename(unready.c_str(), path.c_str()) != 0) {
    error = LastErrno();
    unlink(unready.c_str());
    close(fd);
    close(lockFd);
    return nullptr;
  }
  std::shared_ptr<PipeListener> listener(new PipeListener(path, policy, fd, lockFd));
  slot = listener;
  return listener;
}

Error PipeListener::Accept(PipeConnection& connection, const StopEvent* stop, int timeoutMs,
                           std::uint32_t& refusedUid) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    int waitMs = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = static_cast<int>(std::max<long long>(left, 0));
    }
    pollfd entries[2] = {{fd_, POLLIN, 0}, {stop ? stop->NativeValue() : -1, POLLIN, 0}};
    const int ready = poll(entries, 2, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    if (entries[1].revents & POLLIN) return ErrorOf(kOperationAborted, ECANCELED);
    if (ready == 0) return ErrorOf(kWaitTimeout, ETIMEDOUT);
    // On Linux the accepted socket does not inherit O_NONBLOCK, so its reads and writes block as
    // PipeConnection expects.
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Another endpoint took it first, or the client gave up meanwhile.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return LastErrno();
    }
    PipeConnection accepted(client);
    // A refused client is closed when `accepted` goes out of scope. The refusal ends the call, so
    // the caller must call again to go on accepting.
    if (!policy_.Admits(accepted.PeerUid())) {
      refusedUid = accepted.PeerUid();
      return ErrorOf(kAccessDenied, EACCES);
    }
    connection = std::move(accepted);
    return {};
  }
}

Error ConnectPipe(const std::string& path, PipeConnection& connection) {
  sockaddr_un address{};
  if (!FillUnixAddress(path, address)) return (path.empty() ? ErrorOf(kInvalidName, EINVAL) : ErrorOf(kFilenameExcedRange, ENAMETOOLONG));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return LastErrno();
  // Non-blocking, so that a full queue answers "busy" at once instead of
  // blocking; AF_UNIX connects complete or fail on the spot.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const Error error = SocketError(errno);
    close(fd);
    return error;
  }
  const int flags = fcntl(fd, F_GETFL);
  // Back to blocking: Read and Write would take EAGAIN for a failure.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const Error error = LastErrno();
    close(fd);
    return error;
  }
  connection = PipeConnection(fd);
  return {};
}

Error ConnectPipeOfUser(const std::string& path, std::uint32_t uid, PipeConnection& connection, std::string& reason) {
  const auto rule = [uid](const std::string& shown, const struct stat& st, bool last) -> std::string {
    // For uid 1000, folders of accounts 0 and 1000 pass, but the socket itself must belong to
    // 1000.
    if (st.st_uid != 0 && st.st_uid != uid) return "\"" + shown + "\" belongs to the account " + std::to_string(st.st_uid);
    if (last) {
      if (!S_ISSOCK(st.st_mode)) return "\"" + shown + "\" is not a socket";
      if (st.st_uid != uid) return "the socket \"" + shown + "\" belongs to the account " + std::to_string(st.st_uid);
      return {};
    }
    return OpenFolderReason(shown, st);
  };
  UniqueFd socketFile;
  if (const Error error = WalkWithoutLinks(path, rule, socketFile, reason)) return error;
  // The socket is reached through its descriptor: the path is not looked up
  // again.
  PipeConnection connected;
  // socketFile must stay open until connect returns, because this path leads through its
  // descriptor.
  if (const Error error = ConnectPipe("/proc/self/fd/" + std::to_string(socketFile.Get()), connected)) return error;
  // The owner of the file does not show who listens on it; the peer's credentials do.
  if (connected.PeerUid() != uid) {
    reason = "the pipe is served by the account " + std::to_string(connected.PeerUid()) + ", not " + std::to_string(uid);
    return ErrorOf(kAccessDenied, 0);
  }
  connection = std::move(connected);
  return {};
}

}  // namespace platform
