// Local message pipes between the launcher programs.
//
// A pipe is an AF_UNIX stream socket in the runtime folder (see
// named_lock.h), named by the pipe's name. Each message travels as a 4-byte
// little-endian length followed by that many bytes, so a reader always gets
// whole messages; messages above 16 MiB are refused on both sides.
//
// A server process listens on a name once (Listen); every server endpoint of
// that name in the process accepts its connections from the same listener.
// Only one process can serve a name at a time: a lock file beside the socket
// marks the owner. The listener checks each client's credentials
// (SO_PEERCRED) against the accounts it admits, and the socket's mode keeps
// out the others where the file system can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

constexpr std::size_t kPipeMessageCap = 16u * 1024u * 1024u;

// Where a pipe of that name lives: in this process's runtime folder, or in
// the runtime folder of the account `uid` (/run/Quorvane for root,
// /run/user/<uid>/Quorvane otherwise; ZYLLD_RUNTIME_DIR overrides both).
// Empty for a name that could leave the folder ("", ".", "..", a "/").
std::string PipePath(const std::string& name);
std::string PipePathOfUser(const std::string& name, std::uint32_t uid);

// The accounts a listener admits.
struct PipePeerPolicy {
  // Every local account (the socket is then open to all: mode 0666).
  bool anyLocalUser = false;
  // Otherwise only these accounts (mode 0600; root passes the mode anyway).
  std::vector<std::uint32_t> uids;

  bool Admits(std::uint32_t uid) const;
};

// A manual-reset event: once signalled it stays signalled.
class StopEvent {
 public:
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void Signal();
  bool IsSignalled() const;
  // Waits up to `timeoutMs` (-1: without limit): true once signalled.
  bool Wait(int timeoutMs) const;
  int NativeValue() const { return fd_; }

 private:
  int fd_ = -1;
};

// One connected end of a pipe.
class PipeConnection {
 public:
  PipeConnection() = default;
  ~PipeConnection();
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor's number, for log lines; 0 when not open.
  std::uint64_t PrintableValue() const { return fd_ >= 0 ? static_cast<std::uint64_t>(fd_) : 0; }
  // The account and process at the other end (their credentials when they
  // connected or listened).
  std::uint32_t PeerUid() const { return peerUid_; }
  std::uint32_t PeerPid() const { return peerPid_; }

  // Writes one whole message. A message above the cap is refused
  // (kInvalidParameter) and nothing is written; a peer that has gone gives
  // kBrokenPipe.
  Error Write(const std::string& message);

  // Reads one whole message into `message` (unchanged on failure). A peer
  // that closed before a new message gives kBrokenPipe; a length above the
  // cap gives kInvalidData and ends the connection, which cannot be read in
  // step any more.
  Error Read(std::string& message);
  // The same with limits for a peer that is not trusted: a length above
  // `cap` is refused before anything is allocated (kInvalidData, the
  // connection ended); the whole message must arrive within `timeoutMs`
  // (negative: no limit; kWaitTimeout, the connection ended); a signalled
  // `abort` or `alsoAbort` (the daemon's stop, the caller's leaving) ends
  // the wait (kOperationAborted, the connection ended).
  Error Read(std::string& message, std::size_t cap, int timeoutMs, const StopEvent* abort = nullptr,
             const StopEvent* alsoAbort = nullptr);

  // Waits until the peer has read everything written, or has gone
  // (kPipeNotConnected).
  Error Flush();

  void Close();

 private:
  friend class PipeListener;
  friend Error ConnectPipe(const std::string& path, PipeConnection& connection);
  explicit PipeConnection(int fd);

  int fd_ = -1;
  std::uint32_t peerUid_ = 0xFFFFFFFFu;
  std::uint32_t peerPid_ = 0;
};

// The listening socket of one pipe path in this process.
class PipeListener {
 public:
  // Listens on `path`, or joins this process's listener of that path. The
  // first listener fixes the policy and the backlog (connections that wait
  // for an accept; more are refused as busy). Creates the runtime folder
  // when it is missing (0755 for root, 0700 otherwise). kAlreadyExists when
  // another process serves the path.
  static std::shared_ptr<PipeListener> Listen(const std::string& path, const PipePeerPolicy& policy, Error& error,
                                              int backlog = 255);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for the next client, at most `timeoutMs` (negative: no limit), and
  // ends early when `stop` is signalled (kOperationAborted). An admitted
  // client gives success and the connection; a client the policy refuses is
  // disconnected and gives kAccessDenied with its uid in `refusedUid`; the
  // end of the time gives kWaitTimeout.
  Error Accept(PipeConnection& connection, const StopEvent* stop, int timeoutMs, std::uint32_t& refusedUid);

  const std::string& Path() const { return path_; }

 private:
  PipeListener(std::string path, PipePeerPolicy policy, int fd, int lockFd);

  std::string path_;
  PipePeerPolicy policy_;
  int fd_ = -1;
  int lockFd_ = -1;
};

// One try to connect to the pipe at `path`: kFileNotFound when nobody
// listens there, kPipeBusy when the listener's queue is full, kAccessDenied
// when the socket's mode keeps the caller out.
Error ConnectPipe(const std::string& path, PipeConnection& connection);

// One try to connect to the pipe that the account `uid` serves at `path`,
// for a caller whom that account must not be able to lead elsewhere (root
// talking to a user's helper). Every element of the path is examined
// without following a link (platform/path_walk.h): each folder belongs to
// root or to `uid` and is writable by nobody else unless it is sticky, and
// the pipe itself is a socket that belongs to `uid`. The connection is made
// through the descriptor of that very socket, so nothing swapped in after
// the check is reached, and the listening end must be a process of `uid`:
// root is not taken in its place (unless `uid` is root). Nothing is written
// before all of this holds. kAccessDenied (errno 0) with `reason` when a rule
// refuses; otherwise as ConnectPipe.
Error ConnectPipeOfUser(const std::string& path, std::uint32_t uid, PipeConnection& connection, std::string& reason);

}  // namespace platform
