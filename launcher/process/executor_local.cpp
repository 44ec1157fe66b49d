// The local start of an executor: plainly with this process's account, as
// the user of a login session, or elevated; then the job binding, the wait
// and the record.
#include <cerrno>
#include <optional>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/process/executor.h"
#include "launcher/process/job_handler.h"
#include "platform/trusted_program.h"
#include "platform/user.h"
#include "platform/user_environment.h"

namespace Process {
namespace {

constexpr std::uint32_t kBadLogonSessionState = 1365;
// No account for the session's user: the error a missing user token gives.
const platform::Error kNoToken{1008, ENOENT};

std::string JoinArguments(const std::vector<std::string>& argv) {
  std::string text;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (i > 1) text += ", ";
    text += argv[i];
  }
  return text;
}

}  // namespace

platform::Error Executor::MayRunWithOwnRights(const std::string& prefix, const std::vector<std::string>& argv) const {
  // A program started as a session's user runs with that user's rights; one
  // started elevated, or plainly by a root daemon, runs as root.
  if (mode_ == kModeImpersonated || (mode_ == kModePlain && platform::CurrentUserId() != 0)) return {};
  const std::string program = argv.empty() ? std::string() : argv.front();
  std::string reason;
  const platform::Error error = platform::CheckTrustedProgram(program, reason);
  if (!error) return {};
  Logger::Error(prefix + "The program \"" + program + "\" is not run as root: " +
                (error.code == platform::kFileNotFound ? std::string("it does not exist")
                 : reason.empty()                      ? "it cannot be examined (error " + std::to_string(error.code) + ")"
                                                       : reason) +
                ". A program that root runs must belong to root and be writable by nobody else, in folders that "
                "only root can change.");
  return error;
}

ExecutionInfoPtr Executor::RunLocal(const std::vector<std::string>& argv) const {
  const std::string prefix = "[Executor::RunLocal]<" + id_ + "> ";
  Logger::Debug(prefix + "Trying to launch \"" + argv.front() + "\" with arguments [" +
                ToolBox::MaskTickets(JoinArguments(argv)) + "]");
  Logger::Internal(prefix + "In this Context:\n" + ToString());

  // The argument vector is the program's argv, item for item: nothing joins
  // and splits it again, so a blank, a quote or a "--" inside an item (a
  // medium's folder name, a product's path) never makes another program or
  // another argument.
  platform::StartRequest request;
  request.argv = argv;
  if (!outputFile_.empty()) request.outputFile = outputFile_;
  // A program of a secure execution joins its session's job, whose members
  // end with the daemon, even when the daemon is killed outright.
  request.endsWithStarter = secureExecution_;
  platform::StartedProcess started;
  std::uint32_t errorCode = 0;
  const auto failed = [&](const platform::Error& error, const std::string& call) {
    errorCode = error.code;
    platform::SetLastError(error);
    Logger::Error(prefix + call + " failed! (" + ToolBox::GetWinErrorMsg(error) + ")");
  };

  if (const platform::Error refused = MayRunWithOwnRights(prefix, request.argv)) {
    errorCode = refused.code;
    platform::SetLastError(refused);
  } else if (mode_ == kModeAdmin) {
    Logger::Internal(prefix + "Using a ShellExecuteEx!!");
    if (!env_.empty()) {
      // Root starts the program itself, with the changes; the elevator of an
      // ordinary account gives the program a clean environment of its own.
      if (platform::ElevatorCommand().empty()) {
        request.environment = BuildEnvBlock(platform::CurrentEnvironment(), env_);
      } else {
        Logger::Warn(prefix + "********************Environment definition is not yet supported with AS_ADMIN! Current env: \n" +
                     ToolBox::JoinKeyValues(env_, ", "));
      }
    }
    request.elevated = true;
    const platform::Error error = platform::StartProcess(request, started);
    if (error) {
      failed(error, "ShellExecuteExW");
    } else {
      Logger::Debug(prefix + "ShellExecuteExW succeeded!");
    }
  } else if (mode_ == kModeImpersonated) {
    Logger::Deep(prefix + "Trying to launch the command as user...");
    if (!hasSession_ || !session_.IsValid()) {
      errorCode = kBadLogonSessionState;
      Logger::Error(prefix + "No session to use!");
    } else {
      const std::string sessionId = std::to_string(session_.GetSessionId());
      Logger::Internal(prefix + "Targeted session: [" + sessionId + "]");
      const auto account = session_.GetAccount();
      if (!account) {
        errorCode = kNoToken.code;
        Logger::Error(prefix + "Failed to retrieve user's token for session [" + sessionId + "]! (" +
                      ToolBox::GetWinErrorMsg(kNoToken) + ")");
      } else {
        // A clean environment of the user's own, with the session's desktop
        // (its X cookie among them): nothing of this process's.
        const std::vector<std::string> userEnvironment =
            platform::SessionProgramEnvironment(*account, session_.GetSessionId());
        std::vector<std::string> block = BuildEnvBlock(userEnvironment, env_);
        request.environment = block.empty() ? userEnvironment : std::move(block);
        request.user = *account;
        const platform::Error error = platform::StartProcess(request, started);
        if (error) {
          failed(error, "CreateProcessAsUserW");
        } else {
          Logger::Debug(prefix + "CreateProcessAsUserW succeeded!");
        }
      }
    }
  } else {
    if (!env_.empty()) request.environment = BuildEnvBlock(platform::CurrentEnvironment(), env_);
    const platform::Error error = platform::StartProcess(request, started);
    if (error) {
      failed(error, "CreateProcessW");
    } else {
      Logger::Debug(prefix + "CreateProcessW succeeded!");
    }
  }

  if (errorCode != 0) return std::make_shared<ExecutionInfo>(this, LaunchCode{kLaunchFailed}, errorCode);
  return FinalizeExecution(std::move(started));
}

std::vector<std::string> Executor::BuildEnvBlock(const std::vector<std::string>& base,
                                                 std::map<std::string, std::string> changes) {
  if (changes.empty()) return {};
  Logger::Debug("[Executor/BuildEnvBlock] There are environment modifications to do!");
  // Entries by name; a name is the text before the first "=" that is not the
  // entry's first character.
  std::map<std::string, std::string> table;
  for (const auto& entry : base) {
    const auto equals = entry.find('=', 1);
    table[equals == std::string::npos ? entry : entry.substr(0, equals)] = entry;
  }
  Logger::Deep("[Executor/BuildEnvBlock] Block to process: " + ToolBox::JoinKeyValues(changes, ", "));
  for (const auto& [name, value] : changes) {
    if (!value.empty()) {
      Logger::Internal("[Executor/BuildEnvBlock] Add/update var: " + name);
      table[name] = name + "=" + value;
    } else {
      Logger::Internal("[Executor/BuildEnvBlock] Remove var: " + name);
      table.erase(name);
    }
  }
  std::vector<std::string> block;
  block.reserve(table.size());
  for (auto& [name, entry] : table) block.push_back(std::move(entry));
  return block;
}

ExecutionInfoPtr Executor::FinalizeExecution(platform::StartedProcess started) const {
  const std::string prefix = "[Process::Executor::FinalizeExecution]<" + id_ + "> " +
                             (mode_ == kModeAdmin ? "[si] " : "[pi] ");
  platform::ProcessHandle process = std::move(started.handle);
  const std::uint32_t pid = process.Pid();
  if (secureExecution_) {
    UserSession session;
    if (hasSession_) {
      session = session_;
    } else {
      UserSession::GetProcessSession(session);
    }
    if (session.IsValid() && JobHandler::PutInJob(session.GetSessionId(), process)) {
      Logger::Internal(prefix + "The process is safe now :)");
    } else {
      Logger::Error(prefix + "Failed to put the process in the Metajob object!");
    }
  }
  std::uint32_t exitCode = 0xFFFFFFFFu;
  if (!WaitOn(process, exitCode)) {
    auto record = std::make_shared<ExecutionInfo>(this, pid, std::move(process));
    Logger::Internal(prefix + "Process not finished! [" + record->ToString() + "]");
    return record;
  }
  if (started.throughElevator) {
    // The elevator ended without running the program: the elevation was
    // refused, and the start failed.
    if (const auto refusal = platform::ElevationFailure(exitCode)) {
      Logger::Error("[Executor::RunLocal]<" + id_ + "> ShellExecuteExW failed! (" + ToolBox::GetWinErrorMsg(*refusal) +
                    ")");
      return std::make_shared<ExecutionInfo>(this, LaunchCode{kLaunchFailed}, refusal->code);
    }
  }
  auto record = std::make_shared<ExecutionInfo>(this, pid, std::move(process), exitCode);
  Logger::Internal(prefix + "Process finished! [" + record->ToString() + "]");
  return record;
}

bool Executor::WaitOn(const platform::ProcessHandle& process, std::uint32_t& exitCode) const {
  if (!awaitCompletion_) return false;
  const std::string prefix = "[Process::Executor::WaitOn]<" + id_ + "> ";
  std::optional<std::uint32_t> code;
  const platform::Error error = process.Wait(code);
  if (error) {
    Logger::Error(prefix + "Failed to wait for the process to end! (winrc: " + std::to_string(error.code) + ")");
    return false;
  }
  if (!code) {
    platform::SetLastError(platform::Error{platform::kAccessDenied, ECHILD});
    Logger::ErrorWithWinErr(prefix + "(Command launch failed: " + std::to_string(exitCode) + ")");
    return false;
  }
  exitCode = *code;
  Logger::Internal(prefix + "Command launched successfully! [rc: " + std::to_string(exitCode) + "]");
  return true;
}

}  // namespace Process
