// Watching a process that this one did not start (a parent, a process named
// in a file): whether it is gone, and waiting for its end.
//
// A pidfd names the one process for as long as it is open, so a watch never
// mistakes a process that took over the id for the one it watches; a zombie
// counts as gone. Where the kernel refuses pidfd_open (an old kernel, a
// seccomp filter) the watch polls kill(pid, 0) and /proc/<pid>/stat, and
// tells a reused id by the process's start time.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

class StopEvent;

class ProcessWatch {
 public:
  ProcessWatch() = default;
  ProcessWatch(ProcessWatch&&) noexcept = default;
  ProcessWatch& operator=(ProcessWatch&&) noexcept = default;

  // Starts watching the process `pid` (ids 0 and above 2^31-1 are refused).
  // `forcePolling` takes the fallback even where a pidfd is possible (tests).
  // kInvalidParameter when no process has that id.
  static ProcessWatch Open(std::uint32_t pid, bool forcePolling, Error& error);

  bool IsValid() const { return pid_ != 0; }
  bool UsesPidfd() const { return pidfd_.IsValid(); }
  std::uint32_t Pid() const { return pid_; }

  // The process has ended (or is a zombie, or its id names another process).
  bool IsGone() const;

  // Waits until the process is gone (true) or `stop` is signalled (false).
  // Without a pidfd it looks every `pollPeriod`.
  bool WaitGone(const StopEvent& stop, std::chrono::milliseconds pollPeriod) const;

 private:
  std::uint32_t pid_ = 0;
  UniqueFd pidfd_;
  unsigned long long startTime_ = 0;  // from /proc/<pid>/stat, without a pidfd
};

// True when no process has the id `pid` any more or it is a zombie; a
// process of another account counts as alive.
bool IsProcessGone(std::uint32_t pid);

}  // namespace platform
