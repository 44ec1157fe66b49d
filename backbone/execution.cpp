// The helper's start of a program the daemon describes as a launch object:
// {"cmd": [String...], "mode": Number, "wait": Boolean, "secure_exec":
// Boolean, "execFlags": Number, "env": {name: String}}, all six required.
//
// The program is started from the helper's own process, that is as the
// session's user, in the session. Modes on Linux:
//   3      elevated through the platform's elevator (pkexec for an ordinary
//          user), with the trusted-program rule every elevated start obeys;
//   4      a plain start: the helper already is the session's user, and a
//          start "with the session user's token" would need privileges it
//          does not have;
//   other  a plain start.
// "secure_exec" binds the program to the helper: it is killed when the
// helper ends, however it ends, as a session's job ends its members.
// The command items are joined with blanks and split by the C-runtime rules
// (the daemon quotes items that hold blanks), then started without a shell.
#include <map>
#include <stdexcept>

#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/process/executor.h"

namespace Process {
namespace {

constexpr const char* kPrefix = "[Process::Executor::NewExecutionFromJson] ";
// Launch codes of a launch object that cannot be run.
constexpr std::int32_t kIncompleteLaunch = 157;
constexpr std::int32_t kInvalidLaunch = 158;

ExecutionInfoPtr FailureRecord(std::int32_t code) {
  return std::make_shared<ExecutionInfo>(nullptr, LaunchCode{code});
}

std::string Shown(const JSON::ValuePtr& value) { return LogLimits::Excerpt(ToolBox::ToString(value)); }

}  // namespace

ExecutionInfoPtr Executor::NewExecutionFromJson(const JSON::ValuePtr& launch) {
  Logger::Debug(std::string(kPrefix) + "Trying to execute something from this JSON: " + Shown(launch), true);
  JSON::ValuePtr cmd;
  int mode = 0;
  bool wait = false;
  bool secureExec = false;
  int execFlags = 0;
  JSON::ValuePtr env;
  bool complete = true;
  const auto missing = [&](const char* kind, const char* name) {
    Logger::Error(std::string(kPrefix) + "Invalid JSON object! Missing '" + kind + "' field [" + name + "]");
    complete = false;
  };
  if (!ToolBox::GetJSONValue(launch, "cmd", cmd)) missing("array", "cmd");
  if (!ToolBox::GetJSONValue(launch, "mode", mode)) missing("int", "mode");
  if (!ToolBox::GetJSONValue(launch, "wait", wait)) missing("boolean", "wait");
  if (!ToolBox::GetJSONValue(launch, "secure_exec", secureExec)) missing("boolean", "secure_exec");
  if (!ToolBox::GetJSONValue(launch, "execFlags", execFlags)) missing("int", "execFlags");
  if (!ToolBox::GetJSONValue(launch, "env", env)) missing("object", "env");

  ExecutionInfoPtr result;
  if (!complete) {
    Logger::Error(std::string(kPrefix) + "Incomplete JSON object!");
    result = FailureRecord(kIncompleteLaunch);
  } else {
    Executor executor(mode == kModeImpersonated ? kModePlain : mode);
    if (mode == kModeImpersonated) {
      Logger::Internal(std::string(kPrefix) + "The helper is the session's user: mode 4 is a plain start.");
    }
    std::vector<std::string> argv;
    if (!cmd->IsArray()) {
      Logger::Error(std::string(kPrefix) + "Invalid JSON object! Expecting a JSON array into the field [cmd] instead of: " +
                    Shown(cmd));
      result = FailureRecord(kIncompleteLaunch);
    } else {
      const auto& items = cmd->GetArrayValues();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i] || !items[i]->IsString()) {
          Logger::Warn(std::string(kPrefix) + "Invalid command line array at [" + std::to_string(i) +
                       "]! This item is not a JSON string.");
          result = FailureRecord(kInvalidLaunch);
          break;
        }
        argv.push_back(items[i]->GetString());
      }
    }
    std::map<std::string, std::string> variables;
    if (!env->IsObject()) {
      Logger::Error(std::string(kPrefix) +
                    "Invalid JSON object! Expecting a JSON object into the field [env] instead of: " + Shown(env));
      result = FailureRecord(kIncompleteLaunch);
    } else {
      std::size_t position = 0;
      for (const auto& [name, value] : env->GetObjectValues()) {
        if (value && value->IsString()) {
          variables[name] = value->GetString();
        } else {
          Logger::Warn(std::string(kPrefix) + "Invalid environment object at [" + std::to_string(position) +
                       "]! This item is not a JSON string.");
        }
        ++position;
      }
    }
    if (!result) {
      try {
        if (wait) executor.SetAwaitCompletion();
        if (secureExec) executor.SetSecureExecution();
        if (!variables.empty()) executor.SetEnv(variables);
        if (execFlags > 0) executor.flags_ = static_cast<std::uint32_t>(execFlags);
        result = executor.Run(argv);
      } catch (const std::exception& exception) {
        Logger::Error(std::string(kPrefix) + "An error occurred while parsing JSON parameter: (" + exception.what() +
                      ")");
        result = FailureRecord(kInvalidLaunch);
      }
    }
  }
  Logger::Internal(std::string(kPrefix) + "Execution complete! Summary: " + result->ToString());
  return result;
}

}  // namespace Process
