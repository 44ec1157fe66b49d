// A helper's process and pipe: its launch in the session as the session's
// user, the running check, the stop (the word "STOP" on its pipe, else a
// short run that posts the stop message to its window, else a forced end),
// and the exchange of one operation over its pipe.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "launcher/core/logger.h"
#include "launcher/core/request_caller.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/process/executor.h"
#include "launcher/process/named_pipe.h"
#include "launcher/process/user_extension.h"
#include "launcher/process/user_extension_leftovers.h"
#include "platform/utf8.h"

namespace {

constexpr std::uint32_t kPipeOpenTimeoutMs = 5000;
// A helper that is asked to stop has served its pipe for a while: when the
// pipe is not there at once it is broken, and a long wait for it would hold
// the daemon's stop (30 tries with pauses of a tenth of this).
constexpr std::uint32_t kStopPipeOpenTimeoutMs = 100;
// How long the daemon waits for a helper's reply to one operation. The helper
// answers once its work is done (a download, a program it waits for), so the
// bound is generous; it only keeps a helper that never answers from holding
// a request thread for ever.
constexpr int kDefaultReplyDeadlineMs = 2 * 60 * 60 * 1000;
std::atomic<int> replyDeadlineMs{kDefaultReplyDeadlineMs};
// How long the daemon waits for the reply to a hand-over: the helper only
// takes the command on and answers at once, so a helper that has not
// answered by then is stalled, and the caller (and the installation's lock
// a start holds) is not kept waiting for it.
constexpr int kHandOverDeadlineMs = 10 * 1000;

// The variable by which the helper starts the communication hub.
constexpr const char* kHubVariable = "ZYLCommunicationHub";

// What the helper gets of the daemon's own environment besides its clean one:
// the hub's switch, when the service is given it (its unit's Environment=),
// as a Windows service's system environment reaches the helper through the
// user's environment block. The daemon itself never reads it.
std::map<std::string, std::string> HelperEnvironmentOfTheService() {
  const std::string hub = ToolBox::GetEnv(kHubVariable);
  if (hub.empty()) return {};
  return {{kHubVariable, hub}};
}

// Signalled when the daemon stops; every reply wait watches it. A new one
// replaces it when the tables are cleared (tests), while the waits that
// hold the old one still can.
std::mutex exchangeAbortMutex;  // guards exchangeAbort
std::shared_ptr<platform::StopEvent> exchangeAbort = std::make_shared<platform::StopEvent>();

std::shared_ptr<platform::StopEvent> ExchangeAbort() {
  std::lock_guard<std::mutex> lock(exchangeAbortMutex);
  return exchangeAbort;
}
// How long the short stop run may take before it is ended: the callers hold
// the helper's lock, and often the registry's, meanwhile.
constexpr auto kStopRunLimit = std::chrono::seconds(10);
constexpr auto kStopRunPoll = std::chrono::milliseconds(50);
// An account no pipe server runs as: nothing is accepted for a session
// whose user has no account.
constexpr std::uint32_t kNoAccount = 0xFFFFFFFEu;

std::string JoinArguments(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text;
}

// The pipe client of the helper of `session`: only the helper account's own
// pipe, served by that account, is accepted.
std::unique_ptr<PipeClient> ClientOfSession(const UserSession& session, const std::string& pipe, int accessMode) {
  return PipeClient::CreateOfUser(pipe, UserExtension::HelperAccount(session).value_or(kNoAccount), accessMode);
}

// Hides the user's ticket that an operation carries in its "cinfo" from the
// log lines of its exchange, whatever the ticket's shape (the logger masks
// only tickets of the usual shape) and wherever it shows up, the reply
// included.
class TicketMask {
 public:
  explicit TicketMask(const JSON::ValuePtr& operation) {
    const JSON::ValuePtr cinfo = operation && operation->IsObject() ? operation->GetMember("cinfo") : nullptr;
    const JSON::ValuePtr ticket = cinfo && cinfo->IsObject() ? cinfo->GetMember("cCas") : nullptr;
    if (!ticket || !ticket->IsString() || ticket->GetString().empty()) return;
    forms_.push_back(ticket->GetString());
    // The form it takes inside JSON text, and inside JSON text that quotes
    // JSON text.
    for (int level = 0; level < 2; ++level) {
      const std::string quoted = JSON::MakeString(forms_.back(), false)->ToString();
      forms_.push_back(quoted.substr(1, quoted.size() - 2));
    }
  }
  std::string operator()(std::string text) const {
    for (const auto& form : forms_) text = ToolBox::Replace(text, form, "*", true);
    return text;
  }

 private:
  std::vector<std::string> forms_;
};

// Whether every text of `value` (strings and member names, at any depth) is
// well-formed UTF-8: only such text crosses the pipe as it is.
bool HoldsOnlyUtf8(const JSON::ValuePtr& value) {
  std::vector<const JSON::Value*> left;
  if (value) left.push_back(value.get());
  while (!left.empty()) {
    const JSON::Value* at = left.back();
    left.pop_back();
    if (at->IsString()) {
      if (!Utf8::IsValid(at->GetString())) return false;
    } else if (at->IsArray()) {
      for (const auto& element : at->GetArrayValues()) {
        if (element) left.push_back(element.get());
      }
    } else if (at->IsObject()) {
      for (const auto& [name, member] : at->GetObjectValues()) {
        if (!Utf8::IsValid(name)) return false;
        if (member) left.push_back(member.get());
      }
    }
  }
  return true;
}

// One exchange counted against its helper's share while it lives.
class ExchangeShare {
 public:
  explicit ExchangeShare(std::atomic<int>& count) : count_(count), taken_(++count_ <= UserExtension::kExchangesPerHelper) {}
  ~ExchangeShare() { --count_; }
  ExchangeShare(const ExchangeShare&) = delete;
  ExchangeShare& operator=(const ExchangeShare&) = delete;
  bool Taken() const { return taken_; }

 private:
  std::atomic<int>& count_;
  const bool taken_;
};

// ZYLLD_DEBUG read as a decimal number of milliseconds (leading blanks and a
// sign accepted, reading stops at the first non-digit).
std::optional<std::int32_t> DebugPause(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::mutex& ProgramMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& ProgramOverride() {
  static std::string path;
  return path;
}

}  // namespace

std::optional<std::uint32_t> UserExtension::HelperAccount(const UserSession& session) {
  const auto account = session.GetAccount();
  if (!account) return std::nullopt;
  return account->uid;
}

bool UserExtension::IsHelperOfSession(const platform::ProcessHandle& process, const UserSession& session) {
  const auto uid = HelperAccount(session);
  return uid && UserExtensionLeftovers::IsHelperProcess(process, *uid, HelperProgram());
}

std::string UserExtension::HelperProgram() {
  {
    std::lock_guard<std::mutex> lock(ProgramMutex());
    if (!ProgramOverride().empty()) return ProgramOverride();
  }
  return ToolBox::GetModuleDirectory() + "/Tessmire";
}

void UserExtension::AbortExchanges() { ExchangeAbort()->Signal(); }

void UserExtension::RenewExchangeAbort() {
  std::lock_guard<std::mutex> lock(exchangeAbortMutex);
  exchangeAbort = std::make_shared<platform::StopEvent>();
}

void UserExtension::SetReplyDeadlineForTests(int milliseconds) {
  replyDeadlineMs.store(milliseconds > 0 ? milliseconds : kDefaultReplyDeadlineMs);
}

void UserExtension::SetHelperProgramForTests(const std::string& path) {
  std::lock_guard<std::mutex> lock(ProgramMutex());
  ProgramOverride() = path;
}

UserExtension::UserExtension(const UserSession& session) : exePath_(HelperProgram()), session_(session) {
  Logger::Internal("[UserExtension] Base executable path: \"" + exePath_ + "\"");
  ComputePipeName(session_, pipe_);
}

UserExtension::UserExtension(const UserSession& session, const std::string& exePath, const std::string& pipe,
                             std::uint32_t pid)
    : exePath_(exePath), session_(session), pipe_(pipe) {
  processInfo_ = std::make_shared<Process::ExecutionInfo>(nullptr, pid);
  setUp_ = processInfo_->IsRunning();
  processInfo_->SecureIt();
  const auto account = session_.GetAccount();
  if (setUp_ && account) UserExtensionLeftovers::Record(pid, account->uid);
}

UserExtension::~UserExtension() {
  Logger::Internal("[UserExtension::~UserExtension] Deleting the UserExtension [" + session_.ToString() + "]...");
  const Process::ExecutionInfoPtr record = ProcessRecord();
  if (!record) {
    Logger::Internal("[UserExtension::~UserExtension] No process info!");
    return;
  }
  if (!record->IsRunning()) {
    Logger::Internal("[UserExtension::~UserExtension] The process [" + record->ToString() + "] is already stopped!");
    UserExtensionLeftovers::Forget(record->GetPid());
    return;
  }
  if (GracefulStop(session_, GetPipe(), exePath_)) {
    Logger::Internal("[UserExtension::~UserExtension] Successfully stopped the UserExtension [" + TextOf() + "]");
  } else if (record->Kill()) {
    Logger::Internal("[UserExtension::~UserExtension] Successfully Killed the UserExtension [" + TextOf() + "]");
  } else {
    Logger::ErrorWithWinErr("[UserExtension::~UserExtension] Failed to kill the UserExtension [" + TextOf() + "]");
    return;
  }
  UserExtensionLeftovers::Forget(record->GetPid());
}

Process::ExecutionInfoPtr UserExtension::ProcessRecord() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return processInfo_;
}

std::string UserExtension::GetPipe() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return pipe_;
}

std::uint32_t UserExtension::GetPid() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return processInfo_ ? processInfo_->GetPid() : 0;
}

std::string UserExtension::ToString() { return TextOf(); }

std::string UserExtension::TextOf() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return "[exePath: " + exePath_ + ",pipe: " + pipe_ + ",session: " + session_.ToJSONString() +
         ",processInfo: " + (processInfo_ ? processInfo_->ToString() : std::string("N/A")) + "]";
}

bool UserExtension::IsRunning() {
  std::unique_lock<std::mutex> lock(stateMutex_);
  if (!setUp_) {
    lock.unlock();
    Logger::Debug("[UserExtension::IsRunning] UserExtension [" + TextOf() + "] not setup.");
    return false;
  }
  if (detached_) {
    lock.unlock();
    Logger::Debug("[UserExtension::IsRunning] UserExtension [" + TextOf() + "] is detached.");
    return false;
  }
  if (processInfo_ && processInfo_->IsRunning()) return true;
  const std::uint32_t exitCode = processInfo_ ? processInfo_->GetRc() : 0;
  lock.unlock();
  Logger::Debug("[UserExtension::IsRunning] UserExtension [" + TextOf() + "] exitCode: " + std::to_string(exitCode));
  return false;
}

bool UserExtension::Start() {
  Logger::Internal("[UserExtension::Start] Starting UserExtension [" + TextOf() + "]...");
  if (IsRunning()) {
    Logger::Internal("[UserExtension::Start] The UserExtension [" + TextOf() + "] is already running.");
    return true;
  }
  std::lock_guard<std::mutex> launching(extensionLock_);
  bool wasSetUp = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    wasSetUp = setUp_;
  }
  if (wasSetUp) Reset();
  const std::vector<std::string> arguments = {exePath_, "run", GetPipe()};
  Logger::Internal("[UserExtension::Start] Trying to start extension with this command line: " +
                   JoinArguments(arguments));
  Process::ExecutionInfoPtr record;
  try {
    record = Process::Executor::NewImpersonifiedExecution(session_)
                 .SetSecureExecution()
                 .SetEnv(HelperEnvironmentOfTheService())
                 .Run(arguments);
  } catch (const Process::Exception& exception) {
    // An invalid session cannot be launched in: a failed launch.
    Logger::Error(std::string("[UserExtension::Start] ") + exception.what());
  }
  if (!record || record->GetAurc() != 0) {
    Logger::Error("[UserExtension::Start] Extension launch failed! (" +
                  std::to_string(record ? record->GetAurc() : Process::Executor::kLaunchFailed) + ")");
    Reset();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    processInfo_ = record;
    setUp_ = true;
  }
  if (const auto account = session_.GetAccount()) UserExtensionLeftovers::Record(record->GetPid(), account->uid);

  const std::string debug = ToolBox::GetEnv("ZYLLD_DEBUG");
  if (!debug.empty()) {
    const auto pause = DebugPause(debug);
    if (pause && *pause > 0) {
      Logger::RawDebug("[UserExtension::Start] Sleeping for " + debug + " ms");
      ToolBox::Sleep(static_cast<std::uint32_t>(*pause));
    } else if (!pause) {
      // The helper runs already; a pause that cannot be read is only skipped.
      Logger::RawWarn("[UserExtension::Start] ZYLLD_DEBUG [" + debug + "] is not a number of milliseconds; no pause.");
    }
  }
  if (IsRunning()) {
    Logger::Internal("[UserExtension::Start] Successfully started UserExtension [" + TextOf() + "]");
    return true;
  }
  Reset();
  return false;
}

void UserExtension::Stop() {
  Logger::Internal("[UserExtension::Stop] Trying to stop this UserExtension [" + session_.ToString() + "]...");
  bool setUp = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    setUp = setUp_;
  }
  if (setUp && Kill()) Reset();
}

bool UserExtension::Kill() {
  std::lock_guard<std::mutex> killing(extensionLock_);
  Logger::Internal("[UserExtension::Kill] Killing UserExtension in the session [" + TextOf() + "]...");
  if (!IsRunning()) return true;
  if (GracefulStop(session_, GetPipe(), exePath_)) return true;
  const Process::ExecutionInfoPtr record = ProcessRecord();
  if (!record || !record->Kill()) {
    Logger::ErrorWithWinErr("[UserExtension::Kill] Failed to stop UserExtension [" + TextOf() + "]");
    return false;
  }
  Logger::Internal("[UserExtension::Kill] Successfully stopped UserExtension [" + TextOf() + "]");
  return true;
}

void UserExtension::Reset() {
  Logger::Internal("[UserExtension::Reset] Resetting this UserExtension [" + session_.ToString() + "]...");
  std::string pipe;
  ComputePipeName(session_, pipe);
  Process::ExecutionInfoPtr record;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    record = std::move(processInfo_);
    processInfo_.reset();
    setUp_ = false;
    pipe_ = pipe;
  }
  if (record) UserExtensionLeftovers::Forget(record->GetPid());
}

void UserExtension::Detach() {
  Process::ExecutionInfoPtr record;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    record = std::move(processInfo_);
    processInfo_.reset();
    detached_ = true;
  }
  // A helper that still runs stays recorded: it is a leftover for the next
  // daemon run unless it ends by itself.
  if (record && !record->IsRunning()) UserExtensionLeftovers::Forget(record->GetPid());
}

bool UserExtension::GracefulStop(const UserSession& session, const std::string& pipe, const std::string& exePath) {
  const std::string prefix = "[UserExtension/GracefulStop] ";
  Logger::Internal(prefix + "Trying to write stop message to UserExtension in the session [" + session.ToString() +
                   "]...");
  {
    auto client = ClientOfSession(session, pipe, Pipe::kOutbound);
    if (!client) {
      Logger::Error(prefix + "Failed to create a pipe to the UserExtension's one!");
    } else if (!client->Open(kStopPipeOpenTimeoutMs)) {
      Logger::Error(prefix + "Failed to open the output pipe created by the UserExtension's sub-process!");
    } else if (!client->Write("STOP")) {
      Logger::Error(prefix + "Failed to write this content into the pipe: STOP");
    } else {
      Logger::Internal(prefix + "Successfully stop the UserExtension in the session [" + session.ToString() + "].");
      client->Close();
      return true;
    }
  }
  Logger::Internal(prefix + "Using postMessage to kill sub-process");
  auto message = JSON::MakeObject();
  message->Set("wnd", JSON::MakeString("Orvalon Backbone", false));
  message->Set("label", JSON::MakeString("1049", false));
  message->Set("lparam", JSON::MakeString("0", false));
  message->Set("wparam", JSON::MakeString("0", false));
  std::string text;
  for (const char c : message->ToString()) {
    if (c == '"') text += '\\';
    text += c;
  }
  Logger::Internal(prefix + "JSON object to use: " + text);
  // Each item is one argument as it is.
  const std::vector<std::string> arguments = {exePath, "postStatus", text};
  Logger::Internal(prefix + "Command line: " + JoinArguments(arguments));
  Process::ExecutionInfoPtr run;
  try {
    run = Process::Executor::NewImpersonifiedExecution(session).Run(arguments);
  } catch (const Process::Exception& exception) {
    Logger::Error(prefix + exception.what());
    return false;
  }
  if (!run || run->GetAurc() != 0) return false;
  // The run only posts a message; one that hangs is ended after a while so
  // that the locks held meanwhile are released.
  const auto deadline = std::chrono::steady_clock::now() + kStopRunLimit;
  while (run->IsRunning()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      Logger::Warn(prefix + "The stop run did not end in time; ending it: " + run->ToString());
      run->Kill();
      break;
    }
    std::this_thread::sleep_for(kStopRunPoll);
  }
  return true;
}

bool UserExtension::RunOperation(const JSON::ValuePtr& operation, JSON::ValuePtr& reply, std::shared_ptr<Pipe>* keep,
                                 ReplyWait wait) {
  const std::string prefix = "[UserExtension::RunOperation] ";
  const TicketMask mask(operation);
  const std::string logged = mask(operation ? operation->ToString() : std::string("null"));
  Logger::Debug(prefix + "Trying to run the operation <" + logged + "> in the UserExtension [" + session_.ToString() +
                "]...");
  const ExchangeShare share(exchanges_);
  if (!share.Taken()) {
    Logger::Error(prefix + "The UserExtension [" + session_.ToString() + "] has " +
                  std::to_string(kExchangesPerHelper) + " operations under way already; this one is refused.");
    return false;
  }
  if (!HoldsOnlyUtf8(operation)) {
    Logger::Error(prefix + "The operation holds text that is not UTF-8; it is not sent: " + logged);
    return false;
  }
  // A launch or kill of this helper under way finishes first; the exchange
  // itself runs without the lock.
  { std::lock_guard<std::mutex> waitForLaunch(extensionLock_); }
  if (!IsRunning()) {
    Logger::Deep(prefix + "The UE is not currently running!");
    if (!Start()) {
      Logger::Error(prefix + "Failed to start userExtention!");
      return false;
    }
  }
  if (!operation) {
    Logger::Error(prefix + "No data to write!");
    return false;
  }
  const std::shared_ptr<platform::StopEvent> abort = ExchangeAbort();
  if (abort->IsSignalled()) {
    Logger::Warn(prefix + "The daemon is stopping: the operation is not sent.");
    return false;
  }
  const std::shared_ptr<const platform::StopEvent> callerLeft = RequestCaller::Leaving();
  if (callerLeft && callerLeft->IsSignalled()) {
    Logger::Warn(prefix + "The caller has left: the operation is not sent.");
    return false;
  }
  try {
    auto client = ClientOfSession(session_, GetPipe(), Pipe::kDuplex);
    if (!client->Open(kPipeOpenTimeoutMs)) {
      Logger::Error(prefix + "Failed to open the output pipe created by the UserExtension's sub-process!");
      return false;
    }
    Logger::Internal(prefix + "Pipe open : " + client->ToString());
    Logger::Internal(prefix + "Trying to run operation: " + logged);
    if (!client->Write(operation->ToString(), logged)) {
      Logger::Error(prefix + "Failed to write this content into the pipe: " + logged);
      return false;
    }
    std::string answer;
    client->LimitReads(platform::kPipeMessageCap,
                       wait == ReplyWait::kHandOver ? kHandOverDeadlineMs : replyDeadlineMs.load(), abort.get(),
                       callerLeft.get());
    if (!client->Read(answer)) {
      if (abort->IsSignalled()) {
        Logger::Error(prefix + "The daemon is stopping: no more waiting for the reply.");
      } else if (callerLeft && callerLeft->IsSignalled()) {
        Logger::Error(prefix + "The caller has left: no more waiting for the reply.");
      } else {
        Logger::Error(prefix + "Failed to read the pipe!");
      }
      return false;
    }
    if (answer.empty()) {
      Logger::Internal(prefix + "No data.");
      return false;
    }
    Logger::Internal(prefix + "Data received: " + mask(answer));
    JSON::Driver driver;
    if (!driver.ParseUntrusted(answer) || !driver.GetRoot()) {
      Logger::Internal(prefix + "The operation did not return any data!");
      return false;
    }
    reply = driver.GetRoot();
    Logger::Internal(prefix + "Operation result content: " + mask(reply->ToString()));
    if (keep != nullptr) {
      // The connection outlives this call: it keeps no pointer to the
      // call's stop signals (its next reader sets the limits it needs).
      client->LimitReads(platform::kPipeMessageCap, -1);
      *keep = std::shared_ptr<Pipe>(std::move(client));
    }
    return true;
  } catch (const std::exception& exception) {
    Logger::Error(prefix + "Failed to run the operation due to this exception: " + exception.what());
    return false;
  }
}
