/*
 * Builds descriptions of program starts and hands them to the start that fits. The factory
 * functions fix kind, mode and the session or web request, and refuse an invalid one with an
 * exception; the setters then change the object in place and return it, so calls can be chained.
 * Run is const and picks the local or the helper start by kind, so one executor can start several
 * programs, all logged under the same id.
 */
#include "launcher/process/executor.h"

#include <chrono>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_text.h"

namespace Process {
namespace {

// Microseconds since 1970-01-01 UTC: labels the executor's log lines and
// records.
std::string NewId() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

}  // namespace

Executor::Executor(std::int32_t mode) : mode_(mode), id_(NewId()) {}

// The delegated constructor sets mode and id first; the throw then comes before the request is
// stored, so no executor with an invalid request comes into being.
Executor::Executor(std::int32_t kind, const RosetteRequestInfo& request, std::int32_t mode) : Executor(mode) {
  if (!request.valid) throw Exception("Invalid RosetteRequestInfo object! [" + request.ToString() + "]");
  kind_ = kind;
  rosette_ = request;
  hasRosette_ = true;
}

Executor Executor::NewExecution() {
  Logger::RawPrintMsg(Logger::kInternal, "[Process::Executor::NewExecution] Building a new Executor");
  return Executor(kModePlain);
}

Executor Executor::NewImpersonifiedExecution(const UserSession& session) {
  if (!session.IsValid()) {
    throw Exception("[Process::Executor::NewImpersonifiedExecution] The given session [" + session.ToString() +
                    "] is invalid!");
  }
  Logger::Internal(
      "[Process::Executor::NewImpersonifiedExecution] Building a new Impersonated executor for this session: [" +
      session.ToString() + "]");
  Executor executor(kModeImpersonated);
  executor.session_ = session;
  // The session member exists in every executor, so this flag is what tells a given session from a
  // default one.
  executor.hasSession_ = true;
  return executor;
}

Executor Executor::NewIndirectExecution(const RosetteRequestInfo& request) {
  // The constructor would refuse the request as well; checking here first makes the message name
  // this function.
  if (!request.valid) {
    throw Exception("[Process::Executor::NewIndirectExecution] The given RosetteRequestInfo [" + request.ToString() +
                    "] is invalid!");
  }
  Logger::RawPrintMsg(Logger::kInternal,
                      "[Process::Executor::NewIndirectExecution] Building a new Indirect Executor with requestInfo [" +
                          request.ToString() + "]");
  return Executor(kIndirect, request, kModePlain);
}

Executor Executor::NewExecutionAsAdmin() {
  Logger::RawPrintMsg(Logger::kInternal, "[Process::Executor::NewExecutionAsAdmin] Building a new Admin executor");
  return Executor(kModeAdmin);
}

Executor Executor::NewExecutionAsAdmin(const RosetteRequestInfo& request) {
  Logger::RawPrintMsg(Logger::kInternal, "[Process::Executor::NewExecutionAsAdmin] Building a new Admin executor");
  return Executor(kIndirect, request, kModeAdmin);
}

Executor& Executor::SetSecureExecution() {
  secureExecution_ = true;
  return *this;
}

Executor& Executor::SetEndReport() {
  endReport_ = true;
  return *this;
}

Executor& Executor::SetAwaitCompletion() {
  awaitCompletion_ = true;
  return *this;
}

Executor& Executor::SetEnv(const std::map<std::string, std::string>& env) {
  // Insert leaves existing names alone, so order matters: after PutEnv("X", "1"), a SetEnv with
  // X=2 keeps 1, while PutEnv after SetEnv overwrites.
  env_.insert(env.begin(), env.end());
  return *this;
}

Executor& Executor::PutEnv(const std::string& name, const std::string& value) {
  // An empty value is stored like any other, because the entry itself is what asks for the
  // removal.
  if (!name.empty()) env_[name] = value;
  return *this;
}

Executor& Executor::SetOutputFile(const std::string& path) {
  outputFile_ = path;
  return *this;
}

ExecutionInfoPtr Executor::Run(const std::vector<std::string>& argv) const {
  if (argv.empty()) throw Exception("[Process::Executor::Run] Empty command line!");
  ExecutionInfoPtr record;
  if (kind_ == kLocal) {
    record = RunLocal(argv);
  } else if (kind_ == kIndirect) {
    record = RunWithUserExtension(argv);
  } else {
    throw Exception("Unsupported Executor kind: [" + std::to_string(kind_) + "]");
  }
  // The helper start gives no record when the answer is well formed but holds only a pid that
  // could not be opened, for example one of another user. Callers then get a finished record with
  // pid 0 and launch code 0, so they need no null check.
  if (!record) record = std::make_shared<ExecutionInfo>(this);
  Logger::Debug("[ProcessExecutor::RunLocal]<" + id_ + "> Summary: " + record->ToString());
  return record;
}

std::string Executor::ToString() const {
  return "[id:" + id_ + ", kind:" + std::to_string(kind_) + ", mode:" + std::to_string(mode_) +
         ", awaitCompletion:" + (awaitCompletion_ ? "true" : "false") + ", flags:" + std::to_string(flags_) +
         ", secureExecution:" + (secureExecution_ ? "true" : "false") +
         ", rosette:" + (hasRosette_ ? rosette_.ToString() : std::string("N/A")) +
         ", session:" + (hasSession_ ? session_.ToString() : std::string("N/A")) +
         ", env:" + ToolBox::JoinKeyValues(env_, ", ") + "]";
}

}  // namespace Process
