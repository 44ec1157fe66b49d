/*
 * Tells whether a process that need not be our child has ended, and waits for that end. Open
 * prefers a pidfd and otherwise records the start time; IsGone and WaitGone then follow whichever
 * of the two the watch holds. With a pidfd the wait is one poll on the process and the stop event
 * together, without one it alternates looking and sleeping on the stop event.
 */
#include "platform/process_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/pipe.h"

namespace platform {
namespace {

// Larger ids would turn negative as pid_t, and kill() takes 0 and negative values as groups.
bool IsWatchableId(std::uint32_t pid) { return pid != 0 && pid <= 0x7FFFFFFFu; }

// The state letter and start time of /proc/<pid>/stat; false when there is
// no such process.
bool ReadStat(std::uint32_t pid, char& state, unsigned long long& startTime) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!file || !std::getline(file, text)) return false;
  // The command name is in parentheses and may hold anything: read after
  // the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  fields >> state;
  // Fields 4 to 21 come before the start time (field 22).
  for (int i = 4; i <= 21 && fields >> field; ++i) {
  }
  return static_cast<bool>(fields >> startTime);
}

// Gone by kill(pid, 0) and /proc: no such process, a zombie, or another
// process under the id (a different start time).
bool GoneByPolling(std::uint32_t pid, unsigned long long startTime) {
  // Only ESRCH proves absence: EPERM means the process exists under another account, so /proc
  // decides.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  char state = '?';
  unsigned long long now = 0;
  if (!ReadStat(pid, state, now)) return true;
  // A start time of 0 means none was recorded, and the comparison is left out.
  return state == 'Z' || state == 'X' || (startTime != 0 && now != startTime);
}

// A timeout of 0 just looks and -1 blocks. A pidfd becomes readable when the process ends, even
// before it is reaped.
bool PidfdReadable(int fd, int stopFd, int timeoutMs, bool& stopped) {
  for (;;) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(entries, stopFd >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    stopped = ready > 0 && stopFd >= 0 && (entries[1].revents & POLLIN);
    return ready > 0 && entries[0].revents != 0;
  }
}

}  // namespace

ProcessWatch ProcessWatch::Open(std::uint32_t pid, bool forcePolling, Error& error) {
  error = {};
  ProcessWatch watch;
  if (!IsWatchableId(pid)) {
    error = Error{kInvalidParameter, EINVAL};
    return watch;
  }
  if (!forcePolling) {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd >= 0) {
      watch.pid_ = pid;
      watch.pidfd_.Reset(static_cast<int>(fd));
      return watch;
    }
    // Any other error means that pidfds are unavailable here, and the polling below takes over.
    if (errno == ESRCH) {
      error = Error{kInvalidParameter, ESRCH};
      return watch;
    }
  }
  char state = '?';
  if (!ReadStat(pid, state, watch.startTime_)) {
    error = Error{kInvalidParameter, ESRCH};
    return watch;
  }
  watch.pid_ = pid;
  return watch;
}

bool ProcessWatch::IsGone() const {
  // An empty watch, as a failed Open returns, counts as gone.
  if (pid_ == 0) return true;
  if (pidfd_.IsValid()) {
    bool stopped = false;
    return PidfdReadable(pidfd_.Get(), -1, 0, stopped);
  }
  return GoneByPolling(pid_, startTime_);
}

bool ProcessWatch::WaitGone(const StopEvent& stop, std::chrono::milliseconds pollPeriod) const {
  for (;;) {
    // Checked first, so a stop already signalled wins over a process already gone.
    if (stop.IsSignalled()) return false;
    if (pid_ == 0) return true;
    bool stopped = false;
    if (pidfd_.IsValid()) {
      if (PidfdReadable(pidfd_.Get(), stop.NativeValue(), -1, stopped)) return true;
      if (stopped) return false;
      continue;
    }
    if (GoneByPolling(pid_, startTime_)) return true;
    // Sleeping in poll on the stop event lets a stop cut the period short.
    pollfd entry{stop.NativeValue(), POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(pollPeriod.count()));
  }
}

bool IsProcessGone(std::uint32_t pid) {
  if (!IsWatchableId(pid)) return true;
  Error error;
  const ProcessWatch watch = ProcessWatch::Open(pid, false, error);
  return error || watch.IsGone();
}

}  // namespace platform
