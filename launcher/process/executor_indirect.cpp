// The start through the requesting user's helper: the executor becomes the
// parameters of the action "Execute", and the helper's answer becomes the
// record.
#include <map>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/process/executor.h"
#include "launcher/process/named_pipe.h"
#include "launcher/process/process_end_report.h"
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
  std::map<std::string, JSON::ValuePtr> parameters = {
      {"cmd", cmd},
      {"env", env},
      {"execFlags", JSON::MakeNumber(std::to_string(flags_))},
      {"mode", JSON::MakeNumber(std::to_string(mode_))},
      {"secure_exec", JSON::MakeBool(secureExecution_)},
      {"wait", JSON::MakeBool(awaitCompletion_)},
  };
  const bool report = endReport_ && !awaitCompletion_;
  if (report) parameters[ProcessEndReport::kRequestMember] = JSON::MakeTrue();
  std::string printed;
  for (const auto& [name, value] : parameters) {
    if (!printed.empty()) printed += ", ";
    printed += name + "=" + value->ToString();
  }
  Logger::Internal(prefix + "Final parameters map: " + ToolBox::MaskTickets(printed));

  JSON::ValuePtr answer;
  std::shared_ptr<Pipe> endPipe;
  const std::int32_t code = Operations::AsUser::ExecuteCmd(rosette_, parameters, answer, report ? &endPipe : nullptr);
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
  if (report && endPipe) {
    // The pid the helper answered: the report names it, also when the
    // program has ended already and the record could not open it. Such a
    // record holds no handle: the pid is only the helper's word, checked by
    // Make alone, and nothing acts on a process by it.
    const std::uint32_t pid = ProcessEndReport::PidOf(answer).value_or(0);
    if (pid != 0) {
      if (!record) record = std::make_shared<ExecutionInfo>(this, pid, platform::ProcessHandle());
      const std::string label = id_;
      record->SetEndReport([endPipe, pid, label]() -> std::optional<std::uint32_t> {
        // The program may run for hours: no time limit, a small message.
        endPipe->LimitReads(ProcessEndReport::kMaxBytes, -1);
        std::string text;
        if (!endPipe->Read(text)) {
          Logger::Error("[Executor::RunWithUserExtension]<" + label +
                        "> The helper's pipe closed before it reported the end of [" + std::to_string(pid) + "].");
          return std::nullopt;
        }
        const std::optional<std::uint32_t> exitCode = ProcessEndReport::Parse(text, pid);
        if (!exitCode) {
          Logger::Error("[Executor::RunWithUserExtension]<" + label + "> The helper's report of the end of [" +
                        std::to_string(pid) + "] is not understood: " + text.substr(0, ProcessEndReport::kMaxBytes));
        }
        return exitCode;
      });
    }
  }
  return record;
}

}  // namespace Process
