#include "launcher/process/shared_data.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/request_caller.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/strongbox.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/process/named_pipe.h"
#include "launcher/process/process_helpers.h"
#include "launcher/process/update_program.h"
#include "launcher/process/user_extension.h"
#include "launcher/process/user_extension_leftovers.h"
#include "launcher/web/operations_as_user.h"
#include "platform/file_system.h"
#include "platform/named_lock.h"
#include "platform/process.h"
#include "platform/runtime_dir.h"
#include "platform/session.h"
#include "platform/user.h"

namespace {

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
constexpr const char* kUpdateMarker = UpdateProgram::kMarker;

// The global pipe's server end, which also tells who connected.
class GlobalPipeServer : public PipeServer {
 public:
  GlobalPipeServer(const std::string& name, std::shared_ptr<platform::PipeListener> listener)
      : PipeServer(name, Pipe::kDuplex) {
    AdmitAllLocalUsers();
    ServeFrom(std::move(listener));
  }
  SharedData::Sender GetSender() const {
    SharedData::Sender sender;
    sender.uid = connection_.PeerUid();
    sender.pid = connection_.PeerPid();
    if (sender.IsRoot() || sender.pid == 0) return sender;
    platform::Error error;
    const auto process = platform::ProcessHandle::Open(sender.pid, error);
    platform::ProcessIds identity;
    const auto executable = platform::ExecutableOfProcess(sender.pid);
    // Read by id: they are the sender's while it still runs after the reads.
    if (!error && process.IsValid() && !process.Identity(identity) && executable &&
        process.Status().state == platform::ProcessState::kRunning) {
      sender.parentPid = identity.parentPid;
      sender.executable = *executable;
    }
    return sender;
  }
  // Writes the answer to the message read. A sender that did not wait for
  // it (the helper's SetPath writes and goes) is no failure of the daemon's:
  // only other failures are logged.
  void Answer(const std::string& message) {
    std::lock_guard<std::mutex> lock(ioMutex_);
    const platform::Error error = connection_.Write(message);
    if (!error || error.code == platform::kBrokenPipe || error.code == platform::kPipeNotConnected) return;
    platform::SetLastError(error);
    Logger::WarnWithWinErr("[SharedData::ComSubThread] Cannot answer on the pipe <" + ToString() + ">: " + message);
  }
};

// The global pipe's listening socket: made once when the loop starts and
// kept by the loop for its whole run, so that clients waiting in its queue
// are never dropped while the daemon listens. Its queue is long: a burst of
// clients waits there rather than being turned away as busy.
constexpr int kGlobalPipeBacklog = 4096;

std::shared_ptr<platform::PipeListener> ListenOnGlobalPipe(const std::string& name, platform::Error& error) {
  platform::PipePeerPolicy everybody;
  everybody.anyLocalUser = true;
  return platform::PipeListener::Listen(platform::PipePath(name), everybody, error, kGlobalPipeBacklog);
}

// State of the listening loop. `loopMutex` guards `waiting` (the server end
// the loop waits on) together with the moments the loop stop flag is set and
// read around it, so that a stop either finds the end to close or is seen
// before the next wait begins.
bool startCalled = false;
std::atomic<bool> started{false};
std::atomic<bool> loopStop{false};
std::mutex loopMutex;
GlobalPipeServer* waiting = nullptr;
std::unique_ptr<std::thread> comThread;

// The message threads, counted so that a stop can wait for them, so that at
// most kMaxMessageThreads run at once, at most kMaxOrdinaryThreads for all
// ordinary accounts together (the rest is root's) and at most kMaxPerSender
// for one ordinary account. A connection counts from its accept, idle or
// not, until its thread ends.
std::mutex messagesMutex;
std::condition_variable messagesChanged;
int activeMessages = 0;
int activeOrdinary = 0;
std::map<std::uint32_t, int> activeBySender;
// Signalled by a stop: message threads still waiting for their client's
// bytes give up at once.
std::unique_ptr<platform::StopEvent> readsAbort = std::make_unique<platform::StopEvent>();
// Set once a stop has waited for the message threads: a thread still waiting
// for its client's message then drops it without touching anything else.
std::atomic<bool> draining{false};

// How long the update program is given to end by itself once its update
// has ended, and then to be gone after the kill.
constexpr int kUpdaterEndWaitMs = 5000;

// Set once a helper fetched the daemon's own page; never cleared.
std::atomic<bool> pageFetched{false};

// Once per daemon run a bound helper fetches the daemon's own page in the
// user's session, so the user's browser side has seen the daemon.
void FetchDaemonPage(const std::shared_ptr<UserExtension>& extension, const UserSession& session) {
  if (pageFetched.load()) return;
  Logger::Internal("[SharedData::BindSession] Initializing HTTP stack...");
  const auto server = LauncherCore::GetServer();
  const std::string base = server ? server->httpBaseUrl : std::string();
  if (base.empty()) {
    Logger::Warn("[SharedData::BindSession] No HTTP server URL found!");
    return;
  }
  const std::string page = base + "/iframe";
  Logger::Internal("[SharedData::BindSession] Resolved HTTP URL: [" + page + "]");
  if (!extension) {
    Logger::Warn("[SharedData::BindSession] No UserExtension instance!");
    return;
  }
  Logger::Internal("[SharedData::BindSession] UserExtension: [" + extension->ToString() + "]");
  std::set<std::string> ids;
  UserExtension::GetBoundRosetteIds(*extension, ids);
  if (ids.empty()) {
    Logger::Warn("[SharedData::BindSession] The UserExtension did not have any recorded RosetteIds!");
    return;
  }
  std::string response;
  if (Operations::AsUser::CallWebService(RosetteRequestInfo(*ids.begin()), page, "", response, false) != 0) {
    Logger::Error("[SharedData::BindSession] Failed to retrieve the iFrame while initializing the session [" +
                  session.ToString() + "]");
    return;
  }
  Logger::Info("[SharedData::BindSession] Successfully retrieved the iFrame while initializing the session [" +
               session.ToString() + "]");
  pageFetched.store(true);
}

// The leading integer of a text, read the way a stream reads an int: blanks
// skipped, an optional sign, the digits; 0 when there is none or it does not
// fit.
std::int32_t ReadPid(const std::string& text) {
  std::istringstream in(text);
  std::int32_t value = 0;
  if (!(in >> value)) return 0;
  return value;
}

std::string TextOrNA(const JSON::ValuePtr& value) { return value ? value->ToString() : "N/A"; }

bool SessionIsSenders(const UserSession& session, const SharedData::Sender& sender) {
  if (sender.IsRoot()) return true;
  const auto account = platform::FindUserByName(session.GetUserName());
  if (!account || account->uid != sender.uid) return false;
  const auto provider = platform::CurrentSessionProvider();
  if (const auto known = platform::FindSession(*provider, session.GetSessionId())) return known->uid == sender.uid;
  const auto own = provider->SessionOfProcess(sender.pid);
  return own && *own == session.GetSessionId();
}

// The effective and real user of the process, when it runs.
std::optional<platform::ProcessIds> IdentityOf(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  platform::Error error;
  const auto handle = platform::ProcessHandle::Open(static_cast<std::uint32_t>(pid), error);
  platform::ProcessIds identity;
  if (error || !handle.IsValid() || handle.Identity(identity)) return std::nullopt;
  return identity;
}

bool ProcessIsSenders(std::int32_t pid, const SharedData::Sender& sender) {
  if (sender.IsRoot()) return true;
  const auto identity = IdentityOf(pid);
  return identity && identity->effectiveUid == sender.uid && identity->realUid == sender.uid;
}

// The process runs our helper program as the session's user.
bool IsHelperOfSession(std::int32_t pid, const UserSession& session) {
  if (pid <= 0) return false;
  platform::Error error;
  const auto process = platform::ProcessHandle::Open(static_cast<std::uint32_t>(pid), error);
  return UserExtension::IsHelperOfSession(process, session);
}

// Who may end a self-update: root; the update program the daemon started
// (running as root, it passes as root anyway); or the process that program
// started in the user's session ("fupdate"), which runs the installed helper
// program as the session's user and whose parent is the update program.
bool MayFinalizeUpdate(const SharedData::Sender& sender, const std::optional<std::uint32_t>& updater,
                       const JSON::ValuePtr& sessionValue) {
  if (sender.IsRoot()) return true;
  if (!updater || sender.pid == 0) return false;
  if (sender.pid == *updater) return true;
  UserSession session;
  if (sender.parentPid != *updater || sender.executable.empty() || !sessionValue || !sessionValue->IsObject() ||
      !UserSession::FromJSON(sessionValue, session)) {
    return false;
  }
  const auto account = UserExtension::HelperAccount(session);
  std::string helper;
  return account && *account == sender.uid && !platform::ResolvePath(UserExtension::HelperProgram(), helper) &&
         helper == sender.executable;
}

// Any local account can send refused messages and connections at will: the
// lines that say so are let through a few times per second only.
RepeatedLineLimiter refusalLines(20, std::chrono::seconds(1));
RepeatedLineLimiter busyLines(5, std::chrono::seconds(1));

void LogRefusal(const std::string& where, const std::string& what, const SharedData::Sender& sender) {
  refusalLines.Log(Logger::kError, "[SharedData::" + where + "] Refused: " + LogLimits::Excerpt(what, 256) +
                                       " is not the sender's own (uid [" + std::to_string(sender.uid) + "], pid [" +
                                       std::to_string(sender.pid) + "]).");
}

// Takes a message thread's place for `sender`. An ordinary account beyond its
// share gets none (false); root waits for a place, which the shares of the
// others always leave it within a message's deadline.
bool AdmitMessageThread(const SharedData::Sender& sender) {
  std::unique_lock<std::mutex> lock(messagesMutex);
  if (!sender.IsRoot()) {
    if (activeBySender[sender.uid] >= SharedData::kMaxPerSender ||
        activeOrdinary >= SharedData::kMaxOrdinaryThreads) {
      if (activeBySender[sender.uid] == 0) activeBySender.erase(sender.uid);
      lock.unlock();
      busyLines.Log(Logger::kWarn, "[SharedData::ComLoop] Refused a connection of the account [" +
                                       std::to_string(sender.uid) + "]: its share of message threads is in use.");
      return false;
    }
    ++activeOrdinary;
  } else {
    messagesChanged.wait(lock, [] { return activeMessages < SharedData::kMaxMessageThreads || loopStop.load(); });
  }
  ++activeMessages;
  ++activeBySender[sender.uid];
  return true;
}

void ReleaseMessageThread(const SharedData::Sender& sender) {
  std::lock_guard<std::mutex> lock(messagesMutex);
  --activeMessages;
  if (!sender.IsRoot()) --activeOrdinary;
  if (--activeBySender[sender.uid] <= 0) activeBySender.erase(sender.uid);
  messagesChanged.notify_all();
}

void ComSubThread(std::unique_ptr<GlobalPipeServer> server) {
  const SharedData::Sender sender = server->GetSender();
  // What this message makes the daemon log draws on its sender's share.
  const RequestCaller::Scope caller(sender.uid);
  const std::string text = server->ToString();
  Logger::Debug("[SharedData::ComSubThread] Start to handle the pipe <" + text + ">...");
  ToolBox::Timer timer(true);
  const std::string number = std::to_string(timer.GetStartTime());
  Logger::Debug("[SharedData::ComSubThread] ################### BEGIN MESSAGE [" + number + "] ###################");
  try {
    std::string message;
    // A length above the cap is refused before anything is allocated, and a
    // client that does not send its whole message in time is dropped.
    server->LimitReads(SharedData::kMaxMessageSize, SharedData::kMessageDeadlineMs, readsAbort.get());
    const bool read = server->Read(message);
    if (draining.load()) {
      // The daemon is past its stop: nothing more is logged or done.
      server->Close();
      ReleaseMessageThread(sender);
      return;
    }
    if (!read) {
      Logger::Warn("[SharedData::ComSubThread] Opening pipe failed !");
    } else {
      const std::string answer = SharedData::ProcessMessage(message, sender);
      if (!answer.empty()) server->Answer(answer);
    }
  } catch (...) {
    ToolBox::LogExceptionPtr(std::current_exception(), "[SharedData::ComSubThread] Exception thrown: ", false);
  }
  timer.Stop();
  Logger::Debug("[SharedData::ComSubThread] ################### END MESSAGE [" + number + "][" + timer.ToString() +
                "] ###################");
  server->Close();
  server.reset();
  ReleaseMessageThread(sender);
}

// Waits until the message threads have ended. A thread that still waits for
// its client's first bytes after a while is left to drop what comes.
void DrainMessageThreads() {
  std::unique_lock<std::mutex> lock(messagesMutex);
  if (!messagesChanged.wait_for(lock, std::chrono::seconds(5), [] { return activeMessages == 0; })) {
    Logger::Warn("[SharedData::StopCom] [" + std::to_string(activeMessages) +
                 "] message threads still wait for their client's message.");
  }
  draining.store(true);
}

}  // namespace

const std::u16string& SharedData::GetPipeName() {
  static const std::u16string name = u"zyl_launcher_pipe";
  return name;
}

bool SharedData::IsStarted() { return started.load(); }


bool SharedData::Start() {
  if (started.load()) return true;
  startCalled = true;
  Logger::Debug("[SharedData::Start] Starting Threads...");
  std::string mainData;
  FileAndFoldersManager::GetFolder(FOLDER_DATA_PATH, mainData, true);
  SetDataFilePath(mainData.empty() ? std::string() : mainData + "/" + kDataFileName);
  LoadData();
  const bool com = StartCom();
  const bool tray = StartSystrayCom();
  started.store(com && tray);
  return com && tray;
}

bool SharedData::Stop() {
  if (!startCalled) return true;
  Logger::Debug("[SharedData::Stop] Stopping threads...");
  const bool com = StopCom();
  const bool tray = StopSystrayCom();
  if (com && tray) {
    Logger::Debug("[SharedData::Stop] All threads stopped!");
  } else {
    Logger::Warn("[SharedData::Stop] Something went wrong somewhere :(");
  }
  started.store(false);
  startCalled = false;
  return com && tray;
}

bool SharedData::StartCom() {
  if (comThread) {
    Logger::Error("[SharedData::StartCom] Communication Thread already started!");
    return false;
  }
  try {
    comThread = std::make_unique<std::thread>(&SharedData::ComLoop);
  } catch (const std::exception&) {
    comThread.reset();
    Logger::Error("[SharedData::StartCom] Failed to start Communication Thread!");
    return false;
  }
  Logger::Debug("[SharedData::StartCom] Communication Thread started");
  return true;
}

void SharedData::ComLoop() {
  const std::string name = ToolBox::ToString(GetPipeName());
  platform::Error error;
  const std::shared_ptr<platform::PipeListener> listener = ListenOnGlobalPipe(name, error);
  if (!listener) {
    platform::SetLastError(error);
    Logger::ErrorWithWinErr("[PipeServer::Open] Failed to create named pipe instance.");
    Logger::Error("[SharedData::ComLoop] Our pipe has bailed out :'(");
  }
  // The loop turns once per connection: what it logs from one connection on
  // until the next one is there (that connection's lines, the next turn's
  // wait) draws on the log share of that connection's sender, so a flood of
  // connections grows the log only at its sender's rate.
  std::optional<RequestCaller::Scope> caller;
  while (listener && !loopStop.load()) {
    Logger::Debug("[SharedData::ComLoop] Waiting for a client to connect to the pipe...");
    std::unique_ptr<GlobalPipeServer> server;
    try {
      server = std::make_unique<GlobalPipeServer>(name, listener);
    } catch (const std::exception&) {
    }
    if (!server) {
      Logger::Error("[SharedData::ComLoop] Our pipe has bailed out :'(");
      break;
    }
    if (LauncherCore::IsStopRequested()) {
      loopStop.store(true);
      Logger::Error("[SharedData::ComLoop] Global stop is in effect > stop here");
      break;
    }
    try {
      {
        std::lock_guard<std::mutex> lock(loopMutex);
        if (loopStop.load()) break;
        waiting = server.get();
      }
      const bool connected = server->Open(kInfinite);
      {
        std::lock_guard<std::mutex> lock(loopMutex);
        waiting = nullptr;
      }
      if (!connected) continue;
      const Sender sender = server->GetSender();
      caller.reset();
      caller.emplace(sender.uid);
      Logger::Debug("[SharedData::ComSubThread] Client connected to the pipe <" + server->ToString() +
                    ">! A message should come soon.");
      if (LauncherCore::IsStopRequested()) {
        server->Close();
        Logger::Debug("[SharedData::ComLoop] G_STOP set! Aborting...");
        break;
      }
      if (!AdmitMessageThread(sender)) {
        server->Close();
        continue;
      }
      try {
        std::thread worker(ComSubThread, std::move(server));
        std::ostringstream id;
        id << worker.get_id();
        Logger::Debug("[SharedData::ComLoop] Delegated pipe to thread [" + id.str() + "]");
        worker.detach();
      } catch (...) {
        ReleaseMessageThread(sender);
        throw;
      }
    } catch (const std::exception& exception) {
      Logger::Error("[SharedData::ComLoop] Exception thrown: (" + std::string(exception.what()) + ")");
    }
  }
  Logger::Debug("[SharedData::ComLoop] Com loop is closing...");
}

bool SharedData::StopCom() {
  if (loopStop.load()) {
    Logger::Internal("[SharedData::StopCom] The communication loop already exited");
  } else {
    Logger::Internal(
        "[SharedData::StopCom] Trying to stop the communication loop by posting stop message through the main "
        "pipe...");
    loopStop.store(true);
  }
  {
    // A loop that waits for a free message thread goes on to its end.
    std::lock_guard<std::mutex> lock(messagesMutex);
    messagesChanged.notify_all();
  }
  {
    // The loop owns the listening socket, so no wake-up connection is needed
    // (nor could one reach a loop that has ended): the end it waits on is
    // closed, which ends the wait, and the loop then sees the stop flag.
    std::lock_guard<std::mutex> lock(loopMutex);
    if (waiting != nullptr) {
      waiting->Close();
      Logger::Internal("[SharedData::StopCom] Woke the communication loop up; it should stop soon...");
    }
  }
  if (comThread) {
    Logger::Internal("[SharedData::StopCom] Waiting for the communication loop thread to stop itself...");
    comThread->join();
    Logger::Debug("[SharedData::StopCom] Update thread closed.");
    comThread.reset();
  } else {
    Logger::Internal("[SharedData::StopCom] The communication loop thread does not exist");
  }
  // The message threads use the process-wide objects (logger, folders,
  // extensions); they end before those can go. One still waiting for its
  // client's bytes gives up at once.
  readsAbort->Signal();
  DrainMessageThreads();
  Logger::Internal("[SharedData::StopCom] The communication loop is stopped.");
  return true;
}

std::string SharedData::ProcessMessage(const std::string& text, const Sender& sender) {
  // Any local account writes here: its text is logged cut short.
  const std::string excerpt = LogLimits::Excerpt(text);
  Logger::Debug("[SharedData::ProcessMessage] Content: " + excerpt);
  try {
    JSON::Driver driver;
    if (!driver.ParseUntrusted(text) || !driver.GetRoot()) {
      Logger::Error("[SharedData::ProcessMessage] Failed to parse this JSON: [" + excerpt + "]");
      return {};
    }
    const JSON::ValuePtr root = driver.GetRoot();
    int type = 0;
    if (!ToolBox::GetJSONValue(root, "msgType", type)) {
      Logger::Error("[SharedData::ProcessMessage] Mandatory field [msgType] not found !");
      return {};
    }
    const JSON::ValuePtr payload = JSON::GetMember(root, "payload");
    switch (static_cast<SharedDataMsgType>(type)) {
      case SharedDataMsgType::BindSession:
        BindSession(payload, sender);
        break;
      case SharedDataMsgType::SessionClosing:
        SessionClosing(payload, sender);
        break;
      case SharedDataMsgType::SetPath:
        return DaemonPipe::SetPathAnswerMessage(SetPath(payload, sender));
      case SharedDataMsgType::FinalizeUpdate:
        FinalizeUpdate(payload, sender);
        break;
      case SharedDataMsgType::Stop:
        // Ending the daemon's listening is the daemon's own account's (or
        // root's) to ask.
        if (!sender.IsRoot() && sender.uid != platform::CurrentUserId()) {
          LogRefusal("ProcessMessage", "the stop of the pipe", sender);
          break;
        }
        loopStop.store(true);
        Logger::Debug("[SharedData::ProcessMessage] Stopping SharedData thread...");
        break;
      case SharedDataMsgType::Ping:
        Logger::Info("[SharedData::ProcessMessage] PONG!");
        break;
      default:
        Logger::Error("[SharedData::ProcessMessage] Unknown operation data: " + excerpt);
        break;
    }
  } catch (...) {
    ToolBox::LogExceptionPtr(std::current_exception(), "[SharedData::ProcessMessage] Exception thrown: ", false);
  }
  return {};
}

void SharedData::BindSession(const JSON::ValuePtr& payload, const Sender& sender) {
  const JSON::ValuePtr sessionValue = JSON::GetMember(payload, "session");
  const JSON::ValuePtr uuid = JSON::GetMember(payload, "uuid");
  const JSON::ValuePtr pidValue = JSON::GetMember(payload, "pid");
  const JSON::ValuePtr pipeValue = JSON::GetMember(payload, "pipename");
  UserSession session;
  if (!sessionValue || !sessionValue->IsObject() || !UserSession::FromJSON(sessionValue, session)) {
    Logger::Error("[SharedData::BindSession] Invalid session JSON object: [" + TextOrNA(sessionValue) + "]");
    return;
  }
  const std::string rosetteId = uuid && uuid->IsString() ? uuid->GetString() : std::string();
  const std::string pipeName = pipeValue && pipeValue->IsString() ? pipeValue->GetString() : std::string();
  std::int32_t pid = 0;
  std::string pidText;
  if (pidValue && pidValue->IsString()) {
    pidText = pidValue->GetString();
    pid = ReadPid(pidText);
    Logger::Internal("[SharedData::BindSession] Base pid [" + pidText + "] converted to [" + std::to_string(pid) +
                     "]");
  }
  if (!SessionIsSenders(session, sender)) {
    LogRefusal("BindSession", "the session " + session.ToString(), sender);
    return;
  }
  if (pid != 0 && !ProcessIsSenders(pid, sender)) {
    LogRefusal("BindSession", "the process [" + pidText + "]", sender);
    return;
  }
  if (!pipeName.empty() && !platform::IsPlainObjectName(pipeName)) {
    LogRefusal("BindSession", "the pipe [" + pipeName + "]", sender);
    return;
  }
  std::shared_ptr<UserExtension> extension;
  if (!rosetteId.empty() && pid != 0 && !pipeName.empty()) {
    Logger::Debug("[SharedData::BindSession] We have a pid, a pipename; Using complex bind method.");
    std::uint32_t helperPid = static_cast<std::uint32_t>(pid);
    extension = UserExtension::InitializeExtension(rosetteId, session, pipeName, helperPid);
    if (!extension) {
      Logger::Error("[SharedData::BindSession] Failed to start UserExtention for this session/rosetteID [" +
                    session.ToString() + "/" + rosetteId + "] backed by this process [" + pidText + "]");
    }
  } else if (!rosetteId.empty()) {
    Logger::Warn("[SharedData::BindSession] There is a Rosette ID but either the process's ID <" +
                 std::to_string(pid) + "> or the pipename <" + pipeName + "> is missing.");
  } else {
    extension = UserExtension::InitializeExtension(session);
    if (!extension) {
      Logger::Error("[SharedData::BindSession] Failed to start UserExtention for this session/rosetteID: [" +
                    session.ToString() + "/" + rosetteId + "]");
    }
  }
  FetchDaemonPage(extension, session);
  if (!extension && pid != 0) {
    // Only our own helper program, running as the session's user, is ended;
    // any other process the message names is left alone.
    if (Process::IsThisProcessRunning(static_cast<std::uint32_t>(pid)) != -1) {
      if (IsHelperOfSession(pid, session)) {
        Logger::Warn("[SharedData::BindSession] The process [" + std::to_string(pid) +
                     "] cannot be used. Killing it.");
        Process::HardKill(static_cast<std::uint32_t>(pid));
      } else {
        Logger::Warn("[SharedData::BindSession] The process [" + std::to_string(pid) +
                     "] is not our helper of the session " + session.ToString() + ": left running.");
      }
    }
  }
}

void SharedData::SessionClosing(const JSON::ValuePtr& payload, const Sender& sender) {
  UserSession session;
  if (!UserSession::FromJSON(JSON::GetMember(payload, "session"), session)) return;
  if (!SessionIsSenders(session, sender)) {
    LogRefusal("SessionClosing", "the session " + session.ToString(), sender);
    return;
  }
  Logger::Debug("[SharedData::SessionClosing] Asking to stop the UserExtension binded to this session ID: " +
                session.ToString());
  UserExtension::CloseExtension(session, false);
}

DaemonPipe::SetPathAnswer SharedData::SetPath(const JSON::ValuePtr& payload, const Sender& sender) {
  std::string target;
  if (!ToolBox::GetJSONValue(payload, "targetItem", target)) {
    Logger::Warn("[SharedData::SetPath] Missing field [targetItem] !");
    return DaemonPipe::SetPathAnswer::kFailed;
  }
  // Only the download folder can be moved from the pipe. It is the
  // daemon's, for every user of the machine (the media root installs from
  // are downloaded below it): only root or the daemon's own account moves
  // it, never an ordinary account's message.
  if (target != "USER_DATA" || (!sender.IsRoot() && sender.uid != platform::CurrentUserId())) {
    LogRefusal("SetPath", "the folder [" + target + "]", sender);
    return DaemonPipe::SetPathAnswer::kRefused;
  }
  std::string path;
  FileAndFoldersManager::SetFolderResult set = FileAndFoldersManager::SetFolderResult::kRefused;
  const int id = FileAndFoldersManager::GetFolderIdFromName(target);
  if (ToolBox::GetJSONValue(payload, "path", path)) {
    Logger::Debug("[SharedData::SetPath] Trying to set the Folder [" + target + "] to: \"" + path + "\"");
    set = FileAndFoldersManager::ChangeFolder(id, FolderEntry("", path, 0), false, true);
  } else {
    std::string refItem;
    std::string relPath;
    ToolBox::GetJSONValue(payload, "refItem", refItem);
    ToolBox::GetJSONValue(payload, "relPath", relPath);
    Logger::Debug("[SharedData::SetPath] Trying to set the Folder [" + target + "] to: \"" + refItem + "/" +
                  relPath + "\"");
    const FolderEntry entry(relPath, "", FileAndFoldersManager::GetFolderIdFromName(refItem));
    set = FileAndFoldersManager::ChangeFolder(id, entry, true, true);
  }
  // The sender's folder is not to blame when the daemon could not keep it.
  switch (set) {
    case FileAndFoldersManager::SetFolderResult::kSet: return DaemonPipe::SetPathAnswer::kDone;
    case FileAndFoldersManager::SetFolderResult::kNotSaved: return DaemonPipe::SetPathAnswer::kNotStored;
    default: return DaemonPipe::SetPathAnswer::kFailed;
  }
}

void SharedData::FinalizeUpdate(const JSON::ValuePtr& payload, const Sender& sender) {
  const std::optional<std::uint32_t> updater = UpdateProgram::Running();
  if (!MayFinalizeUpdate(sender, updater, JSON::GetMember(payload, "session"))) {
    LogRefusal("FinalizeUpdate", "the self-update", sender);
    return;
  }
  const JSON::ValuePtr pidValue = JSON::GetMember(payload, "pid");
  std::int32_t pid = 0;
  if (pidValue && pidValue->IsString()) {
    pid = ReadPid(pidValue->GetString());
    Logger::Internal("[SharedData::FinalizeUpdate] Base pid [" + pidValue->GetString() + "] converted to [" +
                     std::to_string(pid) + "]");
  } else {
    Logger::Error("[SharedData::FinalizeUpdate] Invalid pid JSON field: [" + TextOrNA(pidValue) + "]");
  }
  if (pid > 0 && Process::IsThisProcessRunning(static_cast<std::uint32_t>(pid)) == 1) {
    // Only the updater the daemon started is ended: it has 5 s to end by
    // itself, else it is killed.
    platform::Error error;
    const auto process = platform::ProcessHandle::Open(static_cast<std::uint32_t>(pid), error);
    if (process.IsValid() && UpdateProgram::IsRunning(static_cast<std::uint32_t>(pid))) {
      bool ended = false;
      std::optional<std::uint32_t> exitCode;
      process.WaitEnd(nullptr, kUpdaterEndWaitMs, ended, exitCode);
      if (!ended) {
        Process::HardKill(process);
        process.WaitEnd(nullptr, kUpdaterEndWaitMs, ended, exitCode);
      }
    } else {
      Logger::Warn("[SharedData::FinalizeUpdate] The process [" + std::to_string(pid) +
                   "] is not the updater: left running.");
    }
  }
  UpdateProgram::Forget();
  ToolBox::Security::CleanupStrongBox();
  // The marker goes with its holder; a marker nobody holds any more was
  // left by an updater that was killed. A held one stays: removing it would
  // let a second update start beside the one that holds it.
  if (!platform::IsNamedObjectHeld(kUpdateMarker)) ToolBox::File::Delete(platform::NamedObjectPath(kUpdateMarker));
  const JSON::ValuePtr sessionValue = JSON::GetMember(payload, "session");
  if (!sessionValue) {
    Logger::Error("[SharedData::FinalizeUpdate] Invalid session JSON object: [N/A]");
    return;
  }
  UserSession session;
  if (!sessionValue->IsObject() || !UserSession::FromJSON(sessionValue, session)) {
    Logger::Error("[SharedData::FinalizeUpdate] Invalid session JSON object: [" + sessionValue->ToString() + "]");
  }
  auto bind = JSON::MakeObject();
  bind->Set("session", sessionValue->Clone());
  BindSession(bind, sender);
}

void SharedData::ResetForTests() {
  if (comThread) StopCom();
  StopSystrayCom();
  loopStop.store(false);
  draining.store(false);
  readsAbort = std::make_unique<platform::StopEvent>();
  started.store(false);
  startCalled = false;
  SetDataFilePath("");
}
