// The start through the requesting user's helper: the executor becomes the
// parameters of the action "Execute", and the helper's answer becomes the
// record.
#include <map>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/process/executor.h"
#include "launcher/process/user_extension.h"
#include "launcher/web/operations_as_user.h"

namespace Process {
namespace {

constexpr std::int32_t kAnswerNotUnderstood = 3;
// No account has this id: a pid checked against it is never acted on.
constexpr std::uint32_t kNobody = 0xFFFFFFFFu;

}  // namespace

ExecutionInfoPtr Executor::RunWithUserExtension(const std::vector<std::string>& argv) const {
  if (!hasRosette_) {
    Logger::Error("[Executor::RunWithUserExtension] Cannot run with userExtention when no RosetteRequestInfo has been given.");
    return std::make_shared<ExecutionInfo>(this, LaunchCode{kNoRequest});
  }
  const std::string prefix = "[Executor::RunWithUserExtension]<" + id_ + "> ";
  Logger::Debug(prefix + "Trying to launch this command: " + ToString());

  auto env = JSON::MakeObject();
  for (const auto& [name, value] : env_) env->Set(name, JSON::MakeString(value, true));
  auto cmd = JSON::MakeArray();
  for (const auto& item : argv) cmd->Append(JSON::MakeString(item, true));
  const std::map<std::string, JSON::ValuePtr> parameters = {
      {"cmd", cmd},
      {"env", env},
      {"execFlags", JSON::MakeNumber(std::to_string(flags_))},
      {"mode", JSON::MakeNumber(std::to_string(mode_))},
      {"secure_exec", JSON::MakeBool(secureExecution_)},
      {"wait", JSON::MakeBool(awaitCompletion_)},
  };
  std::string printed;
  for (const auto& [name, value] : parameters) {
    if (!printed.empty()) printed += ", ";
    printed += name + "=" + value->ToString();
  }
  Logger::Internal(prefix + "Final parameters map: " + ToolBox::MaskTickets(printed));

  JSON::ValuePtr answer;
  const std::int32_t code = Operations::AsUser::ExecuteCmd(rosette_, parameters, answer);
  if (code != 0) return std::make_shared<ExecutionInfo>(this, LaunchCode{code});

  // The helper names a process of its user's session: it is opened only when
  // it really runs as that user.
  UserSession session;
  std::optional<platform::UserAccount> account;
  if (UserExtension::GetSessionOfRosetteId(rosette_.rosetteId, session)) account = session.GetAccount();
  bool malformed = false;
  ExecutionInfoPtr record = ExecutionInfo::Make(this, answer, account ? account->uid : kNobody, &malformed);
  if (malformed) {
    // An answer that names no process and no exit code in the agreed form
    // does not tell that anything was started.
    Logger::Error(prefix + "The user's helper answered with a malformed execution record: " + answer->ToString());
    return std::make_shared<ExecutionInfo>(this, LaunchCode{kAnswerNotUnderstood});
  }
  return record;
}

}  // namespace Process
