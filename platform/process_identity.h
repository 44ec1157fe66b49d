// A process named so that a record of it never names another one: its id and
// the time it started (a process that later gets the same id started later),
// and the account it runs as. Such a record outlives the program that wrote
// it, so a restarted daemon can still tell whether the process it names runs;
// the start time alone is the same at every boot for the processes the boot
// starts first, the account tells them from the one recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace platform {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t startTicks = 0;  // since boot, in clock ticks (/proc/<pid>/stat)
  // The real user id it runs as; none in the older form without it.
  std::optional<std::uint32_t> account;

  // "<pid> <startTicks> <account>" ("<pid> <startTicks>" without one).
  std::string ToText() const;
  // A form of ToText; false for anything else.
  static bool FromText(const std::string& text, ProcessIdentity& identity);
};

class ProcessHandle;

// The identity of the running process `pid`, with its account; an error when
// there is none.
Error IdentifyProcess(std::uint32_t pid, ProcessIdentity& identity);

// The identity of the process behind the handle: never that of a process
// that took over its id (the handle's process still ran once it was read).
Error IdentifyProcess(const ProcessHandle& process, ProcessIdentity& identity);

// Whether the process the identity names still runs (an ended process that
// waits to be reaped does not), as the account the identity names when it
// names one.
bool IsProcessRunning(const ProcessIdentity& identity);

}  // namespace platform
