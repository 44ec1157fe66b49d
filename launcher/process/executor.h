// The description of one program start: where it runs (in this process, or
// through the per-user helper of a web request), as whom (this process's
// account, a session's user, elevated), with which environment changes,
// whether the start waits for the program's end, and whether the program is
// bound to its session's job. Run turns it and an argument vector into an
// execution record.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/process/execution_info.h"
#include "launcher/process/user_session.h"
#include "launcher/web/rosette_request_info.h"
#include "platform/process.h"

namespace Process {

// Thrown for requests that cannot be run (bad description, empty command
// line), never for a start that failed: that is a record.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Executor {
 public:
  // Kinds.
  static constexpr std::int32_t kLocal = 0;
  static constexpr std::int32_t kIndirect = 1;
  // Modes.
  static constexpr std::int32_t kModePlain = 2;
  static constexpr std::int32_t kModeAdmin = 3;
  static constexpr std::int32_t kModeImpersonated = 4;
  // Launch codes of the records.
  static constexpr std::int32_t kLaunchFailed = 14;
  static constexpr std::int32_t kNoRequest = 148;

  explicit Executor(std::int32_t mode);
  // Throws Exception when the request is not valid.
  Executor(std::int32_t kind, const RosetteRequestInfo& request, std::int32_t mode);

  static Executor NewExecution();
  static Executor NewImpersonifiedExecution(const UserSession& session);
  static Executor NewIndirectExecution(const RosetteRequestInfo& request);
  static Executor NewExecutionAsAdmin();
  static Executor NewExecutionAsAdmin(const RosetteRequestInfo& request);
  // The helper's side of a start through the helper: checks the launch
  // object the daemon wrote (RunWithUserExtension) and starts it locally.
  // Defined with the helper (backbone/execution.cpp); never throws a
  // standard exception, never returns none.
  static ExecutionInfoPtr NewExecutionFromJson(const JSON::ValuePtr& launch);

  Executor& SetSecureExecution();
  Executor& SetAwaitCompletion();
  // A start through the helper: the helper reports the program's end over
  // the pipe the start was asked on (process_end_report.h), and the record's
  // Wait reads that report. Without SetAwaitCompletion only.
  Executor& SetEndReport();
  // Adds the pairs whose name is not in the changes yet.
  Executor& SetEnv(const std::map<std::string, std::string>& env);
  // Sets one change; an empty value removes the variable; an empty name does
  // nothing.
  Executor& PutEnv(const std::string& name, const std::string& value);
  // A local start writes the program's standard output and standard error
  // both to this file (see platform::StartRequest::outputFile); empty: as
  // before. A start through the helper ignores it.
  Executor& SetOutputFile(const std::string& path);

  // Starts the program: `argv` holds the program and its arguments, each used
  // unchanged (callers quote items that hold blanks). Throws Exception for an
  // empty vector or an unknown kind.
  ExecutionInfoPtr Run(const std::vector<std::string>& argv) const;

  std::string ToString() const;

  // The local start (kind 0).
  ExecutionInfoPtr RunLocal(const std::vector<std::string>& argv) const;
  // The program's environment: `base` (name=value entries) with the changes
  // applied: a non-empty value sets the variable, an empty one removes it.
  // Names match exactly, as they do in a Linux environment. Empty when there
  // are no changes.
  static std::vector<std::string> BuildEnvBlock(const std::vector<std::string>& base,
                                                std::map<std::string, std::string> changes);
  // Binds a started process to its session's job when asked, waits for it
  // when asked, and makes its record.
  ExecutionInfoPtr FinalizeExecution(platform::StartedProcess started) const;
  // Waits for the end when the executor asks for it; true with the exit code
  // once the process has ended.
  bool WaitOn(const platform::ProcessHandle& process, std::uint32_t& exitCode) const;

  // Whether the program `argv` names may run with root's rights here: every
  // program a root daemon runs itself, or runs elevated, must pass the
  // trusted-program rule (platform/trusted_program.h); one run as a session's
  // user, or by a daemon that is no root, needs not. The refusal (kFileNotFound
  // for a missing program, kAccessDenied otherwise) is logged with its reason
  // after `prefix`.
  platform::Error MayRunWithOwnRights(const std::string& prefix, const std::vector<std::string>& argv) const;

  // The start through the user's helper (kind 1).
  ExecutionInfoPtr RunWithUserExtension(const std::vector<std::string>& argv) const;

  std::int32_t GetKind() const { return kind_; }
  std::int32_t GetMode() const { return mode_; }
  std::uint32_t GetFlags() const { return flags_; }
  const std::string& GetId() const { return id_; }
  const UserSession& GetSession() const { return session_; }
  bool HasSession() const { return hasSession_; }
  const RosetteRequestInfo& GetRosette() const { return rosette_; }
  bool HasRosette() const { return hasRosette_; }
  const std::map<std::string, std::string>& GetEnv() const { return env_; }
  bool IsSecureExecution() const { return secureExecution_; }
  bool IsAwaitCompletion() const { return awaitCompletion_; }
  bool IsEndReport() const { return endReport_; }
  const std::string& GetOutputFile() const { return outputFile_; }

 private:
  std::int32_t kind_ = kLocal;
  std::int32_t mode_ = kModePlain;
  // Extra start flags; they have no meaning for the Linux start and are
  // only carried to the helper.
  std::uint32_t flags_ = 0;
  std::string id_;
  UserSession session_;
  bool hasSession_ = false;
  RosetteRequestInfo rosette_;
  bool hasRosette_ = false;
  std::map<std::string, std::string> env_;
  bool secureExecution_ = false;
  bool awaitCompletion_ = false;
  bool endReport_ = false;
  std::string outputFile_;
};

}  // namespace Process
