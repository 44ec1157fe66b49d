// Window messages between the launcher programs of one user's desktop.
//
// A program that owns a window of some class (the tray's "VqLauncherTray",
// the helper's hidden window) receives that class's messages on an AF_UNIX
// datagram socket named after the class in its user's runtime folder (see
// runtime_dir.h). A post is one datagram holding one record: the message
// number (4 bytes), wParam (8 bytes) and lParam (8 bytes, signed), all
// little-endian. Datagrams keep their order; a post waits at most two
// seconds for room in a full queue, then fails, as a full message queue
// makes a post fail.
//
// The receiver accepts records only from root and from its own user: the
// socket's mode (0600) keeps others out where the file system can, and each
// record's sender credentials (SCM_CREDENTIALS) are checked as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/pipe.h"
#include "platform/unique_fd.h"

namespace platform {

struct WindowMessage {
  std::uint32_t message = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
};

constexpr std::size_t kWindowMessageRecordSize = 20;

// The socket of the window class `windowClass` in this process's runtime
// folder, or in the runtime folder of the account `uid`. Empty for a class
// name that could leave the folder or when there is no runtime folder.
std::string WindowSocketPath(const std::string& windowClass);
std::string WindowSocketPathOfUser(const std::string& windowClass, std::uint32_t uid);

// Posts one record to the window whose socket is `path`.
// kInvalidWindowHandle when no window of that class listens there;
// kAccessDenied when the socket keeps the caller out; kBusy when the
// receiver's queue stayed full.
Error PostWindowMessage(const std::string& path, const WindowMessage& message);

// The receiving end of one window class.
class WindowMessageReceiver {
 public:
  // Listens on `path` (the folder is created when missing, as for pipes).
  // kAlreadyExists when another receiver serves the path.
  static std::unique_ptr<WindowMessageReceiver> Listen(const std::string& path, Error& error);
  ~WindowMessageReceiver();
  WindowMessageReceiver(const WindowMessageReceiver&) = delete;
  WindowMessageReceiver& operator=(const WindowMessageReceiver&) = delete;

  // Waits for the next record, at most `timeoutMs` (negative: no limit), and
  // ends early when `stop` is signalled (kOperationAborted); kWaitTimeout at
  // the end of the time. Records of other senders than root and this
  // process's user, and datagrams that are not one record, are dropped and
  // counted.
  Error Receive(WindowMessage& message, const StopEvent* stop, int timeoutMs);

  std::uint64_t Dropped() const { return dropped_; }
  const std::string& Path() const { return path_; }

  // The socket's descriptor, for a caller that waits for records in its own
  // event loop (it becomes readable when a record is queued) and then calls
  // Receive with a time-out of 0. The receiver keeps ownership.
  int Descriptor() const { return socket_.Get(); }

 private:
  WindowMessageReceiver(std::string path, UniqueFd socket, UniqueFd lock);

  std::string path_;
  UniqueFd socket_;
  UniqueFd lock_;
  std::uint64_t dropped_ = 0;
};

}  // namespace platform
