/*
 * Keeps the record of one launched process: its pid, a handle to it, its exit code and whether it
 * has finished. The constructors cover what a caller may know, from no process at all to one that
 * has already ended, and Make chooses between two of them from a JSON answer. IsRunning and Kill
 * act through the handle, because a pid can pass to another process. Once finish_ is set,
 * IsRunning answers false without asking the system, and Kill builds on that answer. Wait does
 * too, unless an end report is pending, which it takes first.
 */
#include "launcher/process/execution_info.h"

#include <cerrno>
#include <utility>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/process/executor.h"
#include "launcher/process/job_handler.h"
#include "launcher/process/process_helpers.h"
#include "platform/user.h"

namespace Process {
namespace {

std::string LabelOf(const Executor* executor) { return executor ? executor->GetId() : std::string("N/A"); }

std::string HandleText(const platform::ProcessHandle& handle) {
  return ToolBox::ToString(reinterpret_cast<const void*>(handle.PrintableValue()));
}

// A whole decimal text as a 32-bit pattern: digits with an optional sign,
// unsigned up to 4294967295 or negative down to -2147483648.
bool ParseCode(const std::string& text, std::uint32_t& value) {
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) at = 1;
  // Rejects an empty text and a lone sign, which leave no digits to read.
  if (at == text.size()) return false;
  std::uint64_t number = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
    // Checking after each digit also keeps the 64-bit number from overflowing, however long the
    // text is.
    if (number > 0xFFFFFFFFull) return false;
  }
  if (negative) {
    if (number > 0x80000000ull) return false;
    // Two's complement by subtraction: "-1" gives 4294967295 and "-2147483648" gives 2147483648.
    // For "-0" the difference is 4294967296, which the cast cuts to 0.
    value = static_cast<std::uint32_t>(0x100000000ull - number);
    return true;
  }
  value = static_cast<std::uint32_t>(number);
  return true;
}

// Reads member `key`: absent is fine, a String with a number gives it, and
// anything else marks the answer malformed.
bool ReadCodeMember(const JSON::ValuePtr& object, const char* key, std::optional<std::uint32_t>& value,
                    bool& malformed) {
  const JSON::ValuePtr member = object->GetMember(key);
  if (!member) return false;
  std::uint32_t number = 0;
  // A JSON number is malformed here; the code has to be a String, as ToJSON writes it. The flag is
  // set but not cleared, so one flag can collect the result of several members.
  if (!member->IsString() || !ParseCode(member->GetString(), number)) {
    malformed = true;
    return false;
  }
  value = number;
  return true;
}

// The process is the account's own, or an elevated program (running as
// root) that a process of the account started.
bool BelongsTo(const platform::ProcessHandle& process, std::uint32_t uid, bool elevatedAllowed) {
  platform::ProcessIds identity;
  // A process whose ids cannot be read counts as not belonging to the account.
  if (process.Identity(identity)) return false;
  // Both ids must match. A set-uid-root program started by the account has its real uid but
  // effective uid 0, so it fails here and also at the next test, which wants real uid 0.
  if (identity.realUid == uid && identity.effectiveUid == uid) return true;
  if (!elevatedAllowed || identity.realUid != 0) return false;
  platform::Error error;
  // Looks at the parent as it is now: if the one that started the process has exited, the process
  // has a new parent, and that one's real uid decides.
  const platform::ProcessHandle parent = platform::ProcessHandle::Open(identity.parentPid, error);
  platform::ProcessIds parentIdentity;
  return !error && !parent.Identity(parentIdentity) && parentIdentity.realUid == uid;
}

}  // namespace

// A record without a process: being finished from the start, it makes IsRunning answer false and
// Kill report success without touching anything.
ExecutionInfo::ExecutionInfo(const Executor* executor) : label_(LabelOf(executor)), finish_(true) {}

ExecutionInfo::ExecutionInfo(const Executor* executor, std::uint32_t pid) : label_(LabelOf(executor)), pid_(pid) {
  platform::Error error;
  // A failed open is only logged. The record is still made and keeps the pid.
  hProc_ = platform::ProcessHandle::Open(pid, error);
  if (error) {
    platform::SetLastError(error);
    Logger::Internal("[Process::ExecutionInfo] Failed to open the process behind the pid [" + std::to_string(pid) +
                     "]! (" + ToolBox::GetLastErrorText() + ")");
  }
}

ExecutionInfo::ExecutionInfo(const Executor* executor, LaunchCode launchCode, std::uint32_t rc)
    : label_(LabelOf(executor)), aurc_(launchCode.value), rc_(rc), finish_(true) {}

ExecutionInfo::ExecutionInfo(const Executor* executor, std::uint32_t pid, platform::ProcessHandle handle)
    : label_(LabelOf(executor)), pid_(pid), hProc_(std::move(handle)) {}

// For a process whose exit code is already known. The handle may be empty: Make passes an empty
// one when the answer brings an rc but no usable process.
ExecutionInfo::ExecutionInfo(const Executor* executor, std::uint32_t pid, platform::ProcessHandle handle,
                             std::uint32_t exitCode)
    : label_(LabelOf(executor)), rc_(exitCode), pid_(pid), finish_(true), hProc_(std::move(handle)) {}

ExecutionInfo::ExecutionInfo(const Executor* executor, platform::ProcessHandle handle)
    : label_(LabelOf(executor)), hProc_(std::move(handle)) {
  pid_ = hProc_.Pid();
  // Pid 0 is taken as the sign that the handle names no process.
  if (pid_ == 0) {
    platform::SetLastError(platform::Error{platform::kInvalidHandle, EBADF});
    Logger::Internal("[Process::ExecutionInfo] Failed to get the pid of the process behind this handle [" +
                     HandleText(hProc_) + "]! (" + ToolBox::GetLastErrorText() + ")");
  }
}

bool ExecutionInfo::IsRunning() {
  const std::string prefix = "[ExecutionInfo::IsRunning]<" + label_ + "> ";
  const std::string pid = std::to_string(pid_);
  Logger::Internal(prefix + "Is the underlying process [" + pid + "] still running?");
  if (finish_) {
    Logger::Internal(prefix + "The underlying process [" + pid + "] was already dead in the first place.");
    return false;
  }
  if (!hProc_.IsValid()) {
    // Without a handle nothing can be known of the process, and nothing may
    // be done to whatever process holds the id now.
    Logger::Internal(prefix + "The underlying process [" + pid + "] is incomplete!");
    return false;
  }
  // Only -1 means ended, with the exit code delivered into rc_; other results count as running
  // here, while SecureIt and Make insist on exactly 1.
  if (IsThisProcessRunning(hProc_, &rc_) == -1) {
    finish_ = true;
    Logger::Internal(prefix + "The executed process has finished and returned " + std::to_string(rc_));
    return false;
  }
  return true;
}

bool ExecutionInfo::Kill() {
  const std::string prefix = "[ExecutionInfo::Kill]<" + label_ + "> ";
  const std::string pid = std::to_string(pid_);
  Logger::Internal(prefix + "Hard killing the underlying process [" + pid + "]!");
  // True from Kill means that nothing is left to kill as far as the record knows, which includes a
  // record without a valid handle.
  if (!IsRunning()) {
    Logger::Internal(prefix + "The current process [" + pid + "] is not currently running!");
    return true;
  }
  // Through the record's own handle, which cannot reach a process that took
  // over the id.
  if (HardKill(hProc_)) {
    finish_ = true;
    return true;
  }
  // finish_ is not set, so a later IsRunning asks the system again.
  rc_ = 14;
  Logger::Internal(prefix + "Failed to kill the underlying process [" + pid + "]!");
  return false;
}

bool ExecutionInfo::Wait() {
  Logger::Internal("[ExecutionInfo::Wait]<" + label_ + "> Waiting for the underlying process [" + ToString() +
                   "] until the end!");
  // The parent's report is the one source of the exit code.
  if (endReport_) {
    // The report is taken out of the record before it is called, so it runs at most once. After a
    // missing report, a further Wait goes on to the handle below.
    const EndReport report = std::exchange(endReport_, nullptr);
    const std::optional<std::uint32_t> exitCode = report();
    if (!exitCode) {
      Logger::Error("[ExecutionInfo::Wait]<" + label_ + "> The end of the process was not reported.");
      return false;
    }
    rc_ = *exitCode;
    finish_ = true;
    Logger::Info("[ExecutionInfo::Wait]<" + label_ + "> Process has finished (rc: " + std::to_string(rc_) + ")");
    return true;
  }
  // IsRunning also stores the exit code if it finds the process ended, so this path can return
  // true with rc_ freshly set.
  if (!IsRunning()) {
    Logger::Internal("[ExecutionInfo::Wait]<" + label_ + "> The current process is not currently running!");
    return true;
  }
  std::optional<std::uint32_t> exitCode;
  const platform::Error error = hProc_.Wait(exitCode);
  if (error) {
    Logger::Error("[Process::ExecutionInfo::Wait]<" + label_ + "> Waiting for process to end failed! (winrc: " +
                  std::to_string(error.code) + ")");
    return false;
  }
  if (!exitCode) {
    // It ended, but only its parent could learn the exit code.
    platform::SetLastError(platform::Error{platform::kAccessDenied, ECHILD});
    Logger::ErrorWithWinErr("[ExecutionInfo::Wait]<" + label_ + "> Retrieving return code failed: ");
    return false;
  }
  rc_ = *exitCode;
  finish_ = true;
  Logger::Info("[ExecutionInfo::Wait]<" + label_ + "> Process has finished (rc: " + std::to_string(rc_) + ")");
  return true;
}

bool ExecutionInfo::SecureIt() {
  const std::string prefix = "[Process::ExecutionInfo::SecureIt]<" + label_ + "> ";
  const std::string pid = std::to_string(pid_);
  platform::Error error;
  // Works on a duplicate of the record's handle, leaving hProc_ with the record; the pid is opened
  // only when there is no valid handle.
  platform::ProcessHandle process = hProc_.IsValid() ? hProc_.Duplicate(error) : platform::ProcessHandle::Open(pid_, error);
  // A process that is already gone counts as success, since there is nothing left to put in a job.
  if (error || IsThisProcessRunning(process) != 1) {
    Logger::Warn(prefix + "The target process [" + pid + "] is not running anymore!");
    return true;
  }
  const auto sessionId = platform::SessionIdOfProcess(pid_);
  if (!sessionId) {
    platform::SetLastError(platform::Error{platform::kInvalidParameter, ESRCH});
    Logger::WarnWithWinErr(prefix + "Failed to retrieve the session ID of the process [" + pid + "]!");
    return false;
  }
  if (!JobHandler::PutInJob(*sessionId, process)) {
    Logger::Warn(prefix + "Failed to put the process in a Job object!");
    return false;
  }
  Logger::Internal(prefix + "The process is safe now :)");
  return true;
}

std::string ExecutionInfo::ToString() const {
  return "[" + label_ + "] pid: [" + std::to_string(pid_) + "] finish: [" + (finish_ ? "true" : "false") +
         "] rc: [" + std::to_string(rc_) + "] aurc: [" + std::to_string(aurc_) + "] hProc: [" + HandleText(hProc_) +
         "] ";
}

JSON::ValuePtr ExecutionInfo::ToJSON() const {
  auto object = JSON::MakeObject();
  object->Set("pid", JSON::MakeString(std::to_string(pid_), false));
  // The rc is written only for a finished process, because Make takes its presence to mean that
  // the process has ended. A running one gives just its pid.
  if (finish_) object->Set("rc", JSON::MakeString(std::to_string(rc_), false));
  return object;
}

ExecutionInfoPtr ExecutionInfo::Make(const Executor* executor, const JSON::ValuePtr& value,
                                     std::optional<std::uint32_t> ownerUid, bool* malformed) {
  bool badAnswer = false;
  std::optional<std::uint32_t> rc;
  std::optional<std::uint32_t> pid;
  platform::ProcessHandle handle;
  bool refused = false;
  if (value && value->IsObject()) {
    ReadCodeMember(value, "rc", rc, badAnswer);
    const bool hasPid = ReadCodeMember(value, "pid", pid, badAnswer);
    // An object with neither member says nothing about a process, so it is malformed as well.
    if (!value->GetMember("rc") && !value->GetMember("pid")) badAnswer = true;
    if (hasPid) {
      const std::string pidText = value->GetMember("pid")->GetString();
      platform::Error error;
      platform::ProcessHandle opened = platform::ProcessHandle::Open(*pid, error);
      if (!error && IsThisProcessRunning(opened) == 1) {
        // Only an executor in admin mode may answer with a root process, and BelongsTo then still
        // checks its parent. Without an ownerUid no ownership is checked.
        const bool elevated = executor != nullptr && executor->GetMode() == Executor::kModeAdmin;
        if (ownerUid && !BelongsTo(opened, *ownerUid, elevated)) {
          Logger::Error("[ExecutionInfo::Make] The process behind the pid <" + pidText +
                        "> does not belong to the session's user; it is left alone.");
          refused = true;
        } else {
          handle = std::move(opened);
        }
      } else {
        Logger::Warn("[ExecutionInfo::Make] The given pid <" + pidText + "> does not target a running process.");
      }
    }
  } else {
    badAnswer = true;
  }
  // Reported separately from the result: with a valid "rc" and a "pid" that is not a String, the
  // caller gets a finished record with pid 0 and also malformed set to true.
  if (malformed != nullptr) *malformed = badAnswer;
  // Either a usable handle or an exit code is enough. An rc of "3" with the pid of an ended
  // process gives a finished record that keeps that pid.
  if (handle.IsValid() || rc) {
    // A refused pid is not the record's: nothing names it later (an owner
    // record, a kill).
    const std::uint32_t processId = refused ? 0 : pid.value_or(0);
    if (rc) return std::make_shared<ExecutionInfo>(executor, processId, std::move(handle), *rc);
    return std::make_shared<ExecutionInfo>(executor, processId, std::move(handle));
  }
  // Also reached by a well-formed answer whose pid is no longer running or was refused, when no rc
  // came with it; malformed is then false, which tells the two cases apart.
  Logger::Error("[ExecutionInfo::Make] Incorrect JSON object: " + (value ? value->ToString() : std::string()));
  return nullptr;
}

std::uint32_t GetCurrentProcessID() { return platform::CurrentProcessId(); }

std::string GetCurrentUserName() { return platform::CurrentUserName(); }

}  // namespace Process
