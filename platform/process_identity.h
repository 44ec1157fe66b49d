// A process named so that a record of it never names another one: its id and
// the time it started (a process that later gets the same id started later).
// Such a record outlives the program that wrote it, so a restarted daemon can
// still tell whether the process it names runs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace platform {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t startTicks = 0;  // since boot, in clock ticks (/proc/<pid>/stat)

  // "<pid> <startTicks>".
  std::string ToText() const;
  // The form of ToText; false for anything else.
  static bool FromText(const std::string& text, ProcessIdentity& identity);
};

// The identity of the running process `pid`; an error when there is none.
Error IdentifyProcess(std::uint32_t pid, ProcessIdentity& identity);

// Whether the process the identity names still runs (an ended process that
// waits to be reaped does not).
bool IsProcessRunning(const ProcessIdentity& identity);

}  // namespace platform
