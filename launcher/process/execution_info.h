// The record every program start returns: the process it started, whether
// that process has ended and with which exit code, and whether the start
// itself failed. Shared by its holders; the record owns its process handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "launcher/foundation/json_value.h"
#include "platform/process.h"

namespace Process {

class Executor;
class ExecutionInfo;
using ExecutionInfoPtr = std::shared_ptr<ExecutionInfo>;

// The launch code of a record, kept apart from process ids in the
// constructors' arguments.
struct LaunchCode {
  std::int32_t value = 0;
};

class ExecutionInfo {
 public:
  // Each constructor takes its label from the executor (or "N/A" without one).
  // A record of no process: finished.
  explicit ExecutionInfo(const Executor* executor);
  // A running process known by id: the record opens its own handle. An id
  // that cannot be opened leaves the record without a handle.
  ExecutionInfo(const Executor* executor, std::uint32_t pid);
  // A start that failed (or was never made): finished, with the launch code
  // and, for a failed local start, the system's error code as `rc`.
  ExecutionInfo(const Executor* executor, LaunchCode launchCode, std::uint32_t rc = 0);
  // A running process, with the handle taken over.
  ExecutionInfo(const Executor* executor, std::uint32_t pid, platform::ProcessHandle handle);
  // An ended process with its exit code; the handle (which may be empty) is
  // taken over.
  ExecutionInfo(const Executor* executor, std::uint32_t pid, platform::ProcessHandle handle, std::uint32_t exitCode);
  // A running process known by its handle alone.
  ExecutionInfo(const Executor* executor, platform::ProcessHandle handle);

  ExecutionInfo(const ExecutionInfo&) = delete;
  ExecutionInfo& operator=(const ExecutionInfo&) = delete;

  // True while the process runs. A record without a handle is not taken for
  // running: it has no process that could be watched.
  bool IsRunning();
  // Ends the process; true when it is ended or was not running.
  bool Kill();
  // Waits without time-out for the end and stores the exit code.
  bool Wait();
  // How the end of a process this program is not the parent of is learnt:
  // a call that blocks until the parent reports the end, and gives the exit
  // code (none when the report cannot be had). Wait then uses it.
  using EndReport = std::function<std::optional<std::uint32_t>()>;
  void SetEndReport(EndReport report) { endReport_ = std::move(report); }
  // Puts the process into the job of the session it runs in.
  bool SecureIt();

  std::string ToString() const;
  JSON::ValuePtr ToJSON() const;

  // A record rebuilt from the JSON form a helper answered with: the members
  // "pid" and "rc", each a String holding a decimal number (exit codes up to
  // 4294967295; a signed form such as "-1" is read as its 32-bit pattern).
  // A pid that runs is opened, and with `ownerUid` only when the process
  // belongs to that account, or is an elevated program whose parent does;
  // any other pid is left alone, and a record with an "rc" then has pid 0. None when neither a usable pid nor an "rc"
  // is there. `malformed`, when given, is set when the value is not an
  // Object, has neither member, or has one that is not such a String.
  static ExecutionInfoPtr Make(const Executor* executor, const JSON::ValuePtr& value,
                               std::optional<std::uint32_t> ownerUid = std::nullopt, bool* malformed = nullptr);

  const std::string& GetLabel() const { return label_; }
  std::int32_t GetAurc() const { return aurc_; }
  std::uint32_t GetRc() const { return rc_; }
  std::uint32_t GetPid() const { return pid_; }
  bool IsFinished() const { return finish_; }
  const platform::ProcessHandle& GetHandle() const { return hProc_; }

 private:
  std::string label_;
  std::int32_t aurc_ = 0;
  std::uint32_t rc_ = 0;
  std::uint32_t pid_ = 0;
  bool finish_ = false;
  platform::ProcessHandle hProc_;
  EndReport endReport_;
};

// The id of the running process.
std::uint32_t GetCurrentProcessID();
// The name of the running process's user; empty when it has none.
std::string GetCurrentUserName();

}  // namespace Process
