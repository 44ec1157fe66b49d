/*
 * Kills a process or tells its state, and logs each outcome with the system's error text. The
 * forms that take an id open a handle and pass it to the forms that take a handle, which do the
 * work. A failure to open ends the call there, with the caller's exit code left as it was.
 */
#include "launcher/process/process_helpers.h"

#include <string>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"

namespace Process {
namespace {

std::string HandleText(const platform::ProcessHandle& process) {
  return ToolBox::ToString(reinterpret_cast<const void*>(process.PrintableValue()));
}

// The calling thread's last error becomes `error`, and its text is returned
// in the form the log lines carry.
std::string ErrorSuffix(const platform::Error& error) {
  platform::SetLastError(error);
  return ToolBox::GetLastErrorText();
}

}  // namespace

bool HardKill(std::uint32_t pid, std::int32_t* exitCode) {
  Logger::Internal("[Process::HardKill/pid] Killing the process based on the pid (" + std::to_string(pid) + ")...");
  platform::Error error;
  const platform::ProcessHandle process = platform::ProcessHandle::Open(pid, error);
  if (error) {
    Logger::Warn("[Process::HardKill/pid] Failed to open the process behind the pid [" + std::to_string(pid) + "]! (" +
                 ErrorSuffix(error) + ")");
    return false;
  }
  return HardKill(process, exitCode);
}

bool HardKill(const platform::ProcessHandle& process, std::int32_t* exitCode) {
  Logger::Deep("[Process::HardKill/handle] Killing the process based on the handle (" + HandleText(process) + ")...");
  const platform::Error error = process.Kill();
  if (error) {
    Logger::Warn("[Process::HardKill/handle] Failed to kill the underlying process! (" + ErrorSuffix(error) + ")");
    return false;
  }
  // The -1 is a fixed value and not the code the process ends with, since nothing here waits for
  // the end. A later wait on a program ended by SIGKILL gives 128 + 9 = 137. The 4294967295 in the
  // log line is the same -1 read as an unsigned number.
  if (exitCode != nullptr) *exitCode = -1;
  Logger::Internal("[Process::HardKill/handle] Successfully killed the process (" + HandleText(process) +
                   "). ([final:4294967295/int:4294967295])");
  return true;
}

std::int32_t IsThisProcessRunning(std::uint32_t pid, std::uint32_t* exitCode) {
  platform::Error error;
  const platform::ProcessHandle process = platform::ProcessHandle::Open(pid, error);
  if (error) {
    Logger::Internal("[Process::IsThisProcessRunning] Failed to open the process behind the pid [" +
                     std::to_string(pid) + "]! (" + ErrorSuffix(error) + ")");
    // Zero means unknown and not ended: a caller that tests for "not 1" would take a process it
    // may not open for a dead one.
    return 0;
  }
  return IsThisProcessRunning(process, exitCode);
}

std::int32_t IsThisProcessRunning(const platform::ProcessHandle& process, std::uint32_t* exitCode) {
  const std::string name = std::to_string(process.Pid()) + "/" + HandleText(process);
  const platform::ProcessStatus status = process.Status();
  switch (status.state) {
    case platform::ProcessState::kRunning:
      Logger::Internal("[Process::IsThisProcessRunning] The process[" + name + "] is still running.");
      return 1;
    case platform::ProcessState::kEnded:
      // The caller's value stays untouched when the code is unknown, so a caller that must tell
      // the two apart sets a value of its own beforehand.
      if (status.exitCode && exitCode != nullptr) *exitCode = *status.exitCode;
      Logger::Internal("[Process::IsThisProcessRunning] The process[" + name +
                       "] is not running. (Actual return code : " +
                       (status.exitCode ? std::to_string(*status.exitCode) : std::string("unknown")) + ")");
      return -1;
    // Leaves the switch for the failure line below, the one path that reads the status's error.
    case platform::ProcessState::kUnknown:
      break;
  }
  Logger::Internal("[Process::IsThisProcessRunning] Failed to retrieve the status of the process[" + name + "]! (" +
                   ErrorSuffix(status.error) + ")");
  return 0;
}

std::uint32_t GetParentProcessID() {
  const std::uint32_t parent = platform::ParentProcessId();
  if (parent != 0) {
    Logger::Internal("[Process::GetParentProcessID] Found parent process id [" + std::to_string(parent) + "]");
  }
  return parent;
}

}  // namespace Process
