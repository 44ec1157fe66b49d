/*
 * Finds a tracer by reading the process's status text into a stack buffer and scanning it line by
 * line for the tracer's pid.
 */
#include "platform/debugger.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "platform/unique_fd.h"

namespace platform {

long TracerPidFromStatus(std::string_view status) {
  constexpr std::string_view kField = "TracerPid:";
  std::size_t at = 0;
  while (at < status.size()) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    // Compared at the line's start, so "XTracerPid:" does not match.
    if (line.substr(0, kField.size()) == kField) {
      line.remove_prefix(kField.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      long pid = 0;
      // Without digits from_chars leaves pid at 0, which reads as no tracer.
      std::from_chars(line.data(), line.data() + line.size(), pid);
      return pid;
    }
    at = end + 1;
  }
  return 0;
}

bool DebuggerAttached() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.IsValid()) return false;
  // The status file is a few kilobytes; TracerPid is near its top.
  char buffer[8192];
  std::size_t used = 0;
  for (;;) {
    // read may return less than asked, so it repeats until the end, an error or a full buffer.
    const ssize_t got = ::read(fd.Get(), buffer + used, sizeof buffer - used);
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
    if (used == sizeof buffer) break;
  }
  return TracerPidFromStatus(std::string_view(buffer, used)) != 0;
}

void DebugTrap() { ::raise(SIGTRAP); }

}  // namespace platform
