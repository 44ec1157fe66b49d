#include "backbone/backbone.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "launcher/process/daemon_pipe.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_json.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/process/named_pipe.h"
#include "launcher/process/shared_data.h"
#include "launcher/process/user_session.h"
#include "platform/file_system.h"
#include "platform/pipe.h"
#include "platform/private_file.h"
#include "platform/user.h"
#include "platform/window_message.h"

namespace {

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kDaemonPipeTimeoutMs = 5000;
constexpr std::uint32_t kWmQuit = 0x12;
// SessionClosing on the daemon's global pipe.
constexpr int kSessionClosing = 2;

std::atomic<bool> running{false};
std::atomic<int> requestDeadlineMs{Backbone::kRequestDeadlineMs};

// The accept loop's state: the pipe it serves and the server end it waits on.
// A stop closes that end, which ends the wait; the loop then sees G_STOP.
// `loopMutex` makes a stop either find the end to close or be seen before
// the next wait begins.
std::mutex loopMutex;
std::string ownPipeName;
PipeServer* waiting = nullptr;

// The live connection threads, counted so that at most kMaxConnections run
// at once and the end of Start can wait for them; `readsAbort` is signalled
// at that end, so a thread still waiting for its client's bytes gives up.
std::mutex connectionsMutex;
std::condition_variable connectionsChanged;
int liveConnections = 0;
std::shared_ptr<platform::StopEvent> readsAbort;

// The follow-up of the operation running on this connection's thread.
thread_local std::function<std::string()> followUp;

std::mutex operationsMutex;
std::shared_ptr<const std::vector<Backbone::OperationEntry>> operations;

std::shared_ptr<const std::vector<Backbone::OperationEntry>> CurrentOperations() {
  std::lock_guard<std::mutex> lock(operationsMutex);
  if (!operations) {
    operations = std::make_shared<const std::vector<Backbone::OperationEntry>>(Backbone::DefaultOperations());
  }
  return operations;
}

// A bounded excerpt of outside text for a log line.
std::string Shown(const std::string& text) { return LogLimits::Excerpt(text); }
std::string Shown(const JSON::ValuePtr& value) { return Shown(ToolBox::ToString(value)); }

std::string ThreadIdText() {
  std::ostringstream id;
  id << std::this_thread::get_id();
  return id.str();
}

// Waits for a free connection place; false when a stop came first.
bool TakeConnectionPlace() {
  std::unique_lock<std::mutex> lock(connectionsMutex);
  connectionsChanged.wait(lock,
                          [] { return liveConnections < Backbone::kMaxConnections || LauncherCore::IsStopRequested(); });
  if (liveConnections >= Backbone::kMaxConnections) return false;
  ++liveConnections;
  return true;
}

void ReleaseConnectionPlace() {
  std::lock_guard<std::mutex> lock(connectionsMutex);
  --liveConnections;
  connectionsChanged.notify_all();
}

// Wakes a loop waiting for a connection place after a stop.
void WakePlaceWaiters() {
  std::lock_guard<std::mutex> lock(connectionsMutex);
  connectionsChanged.notify_all();
}

// The end of Start: threads still reading give up, and the live ones are
// waited for a while, so none logs while the process's objects go away.
void EndConnections(const std::shared_ptr<platform::StopEvent>& abort) {
  abort->Signal();
  std::unique_lock<std::mutex> lock(connectionsMutex);
  if (!connectionsChanged.wait_for(lock, std::chrono::milliseconds(Backbone::kEndWaitMs),
                                   [] { return liveConnections == 0; })) {
    Logger::Warn("[Backbone::Start] [" + std::to_string(liveConnections) +
                 "] connection threads are still running at the end.");
  }
}

void ServeConnection(std::unique_ptr<PipeServer> connection) {
  Backbone::ThreadFunc(std::move(connection));
  ReleaseConnectionPlace();
}

// The session this helper serves, read when Start begins: a process's
// session does not change while it runs, and once the session has ended
// logind may no longer tell which it was.
std::mutex sessionMutex;
std::optional<UserSession> servedSession;

void RememberSession() {
  UserSession session;
  const bool known = UserSession::GetProcessSession(session);
  std::lock_guard<std::mutex> lock(sessionMutex);
  if (known) {
    servedSession = session;
  } else {
    servedSession.reset();
  }
}

// The SessionClosing message of this process's session.
std::string SessionClosingMessage() {
  UserSession session;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (servedSession) {
      session = *servedSession;
      known = true;
    }
  }
  if (!known && !UserSession::GetProcessSession(session)) {
    Logger::WarnWithWinErr("[Backbone::Stop] Failed to retrieve the current UserExtention's session ID!");
    session = UserSession();
  }
  auto payload = JSON::MakeObject();
  payload->Set("session", session.ToJSON());
  auto message = JSON::MakeObject();
  message->Set("msgType", JSON::MakeNumber(std::to_string(kSessionClosing)));
  message->Set("payload", payload);
  return message->ToString();
}

// Writes SessionClosing to the daemon's global pipe (DaemonPipe::Connect:
// a server of root or of this account); false only when the pipe opened and
// the write failed.
bool TellDaemonSessionCloses() {
  Logger::Debug("[Backbone::Stop] Retrieving the Service Named pipe handle...");
  platform::PipeConnection client;
  if (!DaemonPipe::Connect(client, kDaemonPipeTimeoutMs)) {
    Logger::Error("[Backbone::Stop] Could not open service's global pipe!");
    return true;
  }
  const std::string text = SessionClosingMessage();
  Logger::Debug("[Backbone::Stop] Writing data into Named pipe: [" + text + "]");
  if (const platform::Error error = client.Write(text)) {
    platform::SetLastError(error);
    Logger::ErrorWithWinErr("[Backbone::Stop] Failed to write this content into the service's Named pipe: [" + text +
                            "]");
    return false;
  }
  return true;
}

}  // namespace

bool Backbone::IsRunning() { return running.load(); }

void Backbone::SetFollowUp(std::function<std::string()> next) { followUp = std::move(next); }

std::vector<Backbone::OperationEntry> Backbone::DefaultOperations() {
  // Requests are matched against the names exactly, in this order: "url",
  // "postStatus", "update", "run", "setpath", "isrunning", "fupdate".
  const auto plain = [](int (*operation)(const JSON::ValuePtr&, JSON::ValuePtr&)) -> Operation {
    return [operation](const JSON::ValuePtr& args, JSON::ValuePtr& content, const RosetteRequestInfo&) {
      return operation(args, content);
    };
  };
  return {{"url", plain(&Backbone::Validate)},
          {"postStatus", plain(&Backbone::PostMsg)},
          {"update", plain(&Backbone::Update)},
          {"run", &Backbone::Run},
          {"setpath", plain(&Backbone::SetPath)},
          {"isrunning", plain(&Backbone::IsServiceRunning)},
          {"fupdate", plain(&Backbone::FinalizeUpdate)}};
}

void Backbone::SetOperations(std::vector<OperationEntry> table) {
  auto shared = std::make_shared<const std::vector<OperationEntry>>(std::move(table));
  std::lock_guard<std::mutex> lock(operationsMutex);
  operations = std::move(shared);
}

void Backbone::SetRequestDeadlineForTests(int milliseconds) {
  requestDeadlineMs.store(milliseconds > 0 ? milliseconds : kRequestDeadlineMs);
}

void Backbone::ResetForTests() {
  running.store(false);
  requestDeadlineMs.store(kRequestDeadlineMs);
  {
    std::lock_guard<std::mutex> lock(sessionMutex);
    servedSession.reset();
  }
  std::lock_guard<std::mutex> lock(operationsMutex);
  operations.reset();
}

// --- The accept loop ----------------------------------------------------------

void Backbone::Start(const std::string& pipeName, int* result, const std::string& window) {
  int rc = kOk;
  auto abort = std::make_shared<platform::StopEvent>();
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    readsAbort = abort;
  }
  try {
    Logger::Debug("[Backbone::Start] Starting main function with this pipe: [" + pipeName + "]");
    running.store(true);
    RememberSession();
    const std::string tokenPath = MakeTokenFile();
    if (tokenPath.empty()) Logger::Warn("[Backbone::Start] Cannot create current backbone <" + pipeName + "> token!");
    {
      std::lock_guard<std::mutex> lock(loopMutex);
      ownPipeName = pipeName;
    }
    Logger::Debug("[Backbone::Start] Starting main loop...");

    // The loop owns the listening socket for its whole run, so clients that
    // wait in its queue are never dropped between two accepts. It admits
    // root and this account only, checked on each client's credentials.
    const std::uint32_t self = platform::CurrentUserId();
    platform::Error listenError;
    const auto listener = platform::PipeListener::Listen(platform::PipePath(pipeName),
                                                         platform::PipePeerPolicy{false, {0, self}}, listenError);
    if (!listener) {
      platform::SetLastError(listenError);
      Logger::ErrorWithWinErr("[Backbone::Start] Failed to open the named pipe.");
      rc = kPipeOpenFailed;
    }
    while (listener) {
      // Stop() clears `running` before it sets G_STOP: either ends the loop
      // the same way, whichever this thread sees first.
      if (!running.load() || LauncherCore::IsStopRequested()) {
        Logger::Debug("[Backbone::Start] G_STOP set! Aborting...");
        rc = kOk;
        break;
      }
      if (!TakeConnectionPlace()) continue;  // a stop came: seen above
      auto server = PipeServer::Create(pipeName, Pipe::kDuplex);
      server->ServeFrom(listener);
      {
        std::lock_guard<std::mutex> lock(loopMutex);
        waiting = server.get();
      }
      bool connected = false;
      if (!LauncherCore::IsStopRequested()) connected = server->Open(kInfinite);
      {
        std::lock_guard<std::mutex> lock(loopMutex);
        waiting = nullptr;
      }
      if (!connected) {
        ReleaseConnectionPlace();
        if (LauncherCore::IsStopRequested()) {
          // The stop closed the end this loop waited on.
          Logger::Debug("[Backbone::Start] G_STOP set! Aborting...");
          rc = kOk;
        } else {
          Logger::ErrorWithWinErr("[Backbone::Start] Failed to open the named pipe.");
          rc = kPipeOpenFailed;
        }
        break;
      }
      std::thread worker;
      try {
        worker = std::thread(ServeConnection, std::move(server));
      } catch (...) {
        ReleaseConnectionPlace();
        throw;
      }
      if (!LauncherCore::IsStopRequested()) {
        worker.detach();
        Logger::Debug("[Backbone::Start] Delegated pipe to a new thread...");
        continue;
      }
      Logger::Debug("[Backbone::Start] G_STOP set! Aborting...");
      worker.join();
      rc = kOk;
      break;
    }
    DeleteTokenFile(tokenPath);
  } catch (...) {
    rc = kLoopFailed;
    ToolBox::LogExceptionPtr(std::current_exception(), "[Backbone::Start] Exception thrown: ", true);
  }
  EndConnections(abort);
  Logger::Debug("[Backbone::Start] Main function ended! (rc = " + std::to_string(rc) + ")");
  if (result != nullptr) *result = rc;
  running.store(false);
  if (!window.empty()) platform::PostWindowMessage(window, platform::WindowMessage{kWmQuit, 0, 0});
}

std::string Backbone::MakeTokenFile() {
  std::string folder;
  if (!FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TOKEN_PATH, folder, true)) return "";
  // The file is written only into a folder of this account that nobody else
  // can write to, as a new file (mode 0600) that takes its name in one step,
  // so no link planted there is ever followed.
  if (const platform::Error error = platform::MakePrivateFolder(folder)) {
    platform::SetLastError(error);
    Logger::WarnWithWinErr("[Backbone::MakeTokenFile] The folder [" + folder + "] is not this account's own.");
    return "";
  }
  const std::string path =
      folder + "/bb_" + ToolBox::FormatTime(std::nullopt, true, false, "%Y_%m_%d-%H%M%S");
  if (const platform::Error error =
          platform::ReplacePrivateFile(path, std::to_string(platform::CurrentProcessId()) + "\n")) {
    platform::SetLastError(error);
    Logger::WarnWithWinErr("[Backbone::MakeTokenFile] Failed to write the token file [" + path + "].");
    return "";
  }
  return path;
}

void Backbone::DeleteTokenFile(const std::string& path) {
  if (path.empty()) return;
  const platform::Error error = platform::RemoveFile(path);
  Logger::Debug("[Backbone::Start] Token file [" + path + "] delete status: <" +
                (error ? platform::ErrorText(error) : std::string("Success")) + ">");
}

// --- One connection -----------------------------------------------------------

void Backbone::ThreadFunc(std::unique_ptr<PipeServer> connection) {
  if (!connection) {
    Logger::Debug("[Backbone::ThreadFunc] Invalid pipe handle given");
    return;
  }
  const std::string description = connection->ToString();
  Logger::Debug("[Backbone::Start] new thread [" + ThreadIdText() + "] to handle this pipe [" + description + "]");
  ToolBox::Timer timer(true);
  const std::string id = std::to_string(timer.GetStartTime());
  Logger::Debug("[Backbone::ThreadFunc] ******************* BEGIN PROCESSING MESSAGE [id:" + id +
                "] *******************");
  bool stop = false;
  followUp = nullptr;
  try {
    std::shared_ptr<platform::StopEvent> abort;
    {
      std::lock_guard<std::mutex> lock(connectionsMutex);
      abort = readsAbort;
    }
    Logger::Debug("[Backbone::ThreadFunc] Trying to read data from [" + description + "]...");
    // The client is not trusted with the thread: its request is refused
    // above the cap before anything is allocated, and must arrive in time.
    connection->LimitReads(kMaxRequestBytes, requestDeadlineMs.load(), abort.get());
    std::string message;
    JSON::ValuePtr content;
    int rc = kOk;
    bool reply = true;
    if (!connection->Read(message)) {
      Logger::Error("[Backbone::ThreadFunc] Failed to read data from the pipe!");
      rc = kReadFailed;
      content = JSON::MakeString(kFailedToReadData, false);
    } else if (message.empty()) {
      Logger::Debug("[Backbone::ThreadFunc] No data");
      rc = kNoRequest;
      content = JSON::MakeString(kNoDataRead, false);
    } else {
      Logger::Debug("[Backbone::ThreadFunc] Msg content: " + Shown(message), true);
      if (message == UE_SHUTDOWN_KEYWORD) {
        Logger::Warn("[Backbone::ThreadFunc] UE_SHUTDOWN_KEYWORD received > stopped all!");
        Logger::Warn("[Backbone::ThreadFunc][" + description + "] Stopping....");
        stop = true;
        reply = false;
      } else {
        Logger::Debug("[Backbone::ProcessLive] Process bypass on string: " + Shown(message), true);
        JSON::Driver driver;
        const JSON::ValuePtr root = driver.ParseUntrusted(message) ? driver.GetRoot() : nullptr;
        rc = Process(root, content);
        if (content) {
          Logger::Debug("[Backbone::ThreadFunc] JSON returned: " + Shown(content), true);
        } else {
          Logger::Debug("[Backbone::ThreadFunc] No result");
          content = JSON::MakeNull();
        }
      }
    }
    if (reply) {
      Logger::Deep("[Backbone::ThreadFunc] Replying....");
      auto answer = JSON::MakeObject();
      answer->Set("rc", JSON::MakeNumber(std::to_string(rc)));
      answer->Set("content", content);
      const std::string text = answer->ToString();
      Logger::Debug("[Backbone::ThreadFunc] Final reply content: " + Shown(text), true);
      // A client that has gone makes the write fail (never a SIGPIPE).
      if (connection->Write(text, Shown(text))) {
        connection->Flush();
        if (followUp) {
          const std::string more = followUp();
          if (!more.empty() && connection->Write(more, Shown(more))) connection->Flush();
        }
      } else {
        Logger::Error("[Backbone::ThreadFunc] Failed to reply with this content: " + Shown(text), true);
      }
    }
    connection->Close();
    connection.reset();
  } catch (...) {
    ToolBox::LogExceptionPtr(std::current_exception(), "[Backbone::ThreadFunc] Exception thrown: ", true);
  }
  connection.reset();
  followUp = nullptr;
  timer.Stop();
  Logger::Debug("[Backbone::ThreadFunc] ******************* END PROCESSING MESSAGE [id:" + id + "] " +
                timer.ToString() + " *******************");
  if (stop) Stop(false);
}

// --- Dispatch -----------------------------------------------------------------

int Backbone::Process(const JSON::ValuePtr& request, JSON::ValuePtr& content) {
  if (!request) {
    Logger::Error("[Backbone::Process] No parameters!");
    return kNoRequest;
  }
  int rc = kOk;
  try {
    Logger::Debug("[Backbone::Process] Starting processing with these parameters: " + Shown(request), true);
    RosetteRequestInfo requestInfo;
    std::string op;
    JSON::ValuePtr cinfo;
    ToolBox::GetJSONValue(request, "op", op);
    ToolBox::GetJSONValue(request, "cinfo", cinfo);
    Logger::Debug("[Backbone::Process] Operation to be done: [" + LogLimits::Excerpt(op, 128) + "]");
    if (RosetteRequestInfo::Build(cinfo, requestInfo)) {
      Logger::Internal("[Backbone::Process] RosetteRequestInfo in-use: [" + requestInfo.ToString() + "]");
    } else {
      Logger::Warn("[Backbone::Process] Cannot build requestInfo from JSON: " + Shown(cinfo));
    }
    const JSON::ValuePtr args = request->GetMember("args");
    if (!args) {
      Logger::Error("[Backbone::Process] No [args] object was given!");
      rc = kNoArgs;
    } else {
      const auto table = CurrentOperations();
      const OperationEntry* found = nullptr;
      for (const OperationEntry& entry : *table) {
        if (entry.name == op && entry.run) {
          found = &entry;
          break;
        }
      }
      if (found) {
        rc = found->run(args, content, requestInfo);
      } else {
        Logger::Error("[Backbone::Process] Unknown param type: [" + LogLimits::Excerpt(op, 128) + "]");
        rc = kUnknownOperation;
      }
    }
  } catch (...) {
    ToolBox::LogExceptionPtr(std::current_exception(), "[Backbone::Process] Exception thrown: ", true);
    rc = kOperationFailed;
    content = JSON::MakeNull();
  }
  Logger::Debug("[Backbone::Process] Return code: [" + std::to_string(rc) + "]");
  return rc;
}

int Backbone::ProcessCmd(const std::vector<std::string>& arguments, JSON::ValuePtr& content) {
  Logger::Debug("[Backbone::ProcessCmd] Process bypass on char array: " + Shown(ToolBox::Join(arguments, ", ")),
                true);
  if (arguments.size() < 2) {
    Logger::Error("[Backbone::ProcessCmd] Not enough parameters!");
    return kNotEnoughParameters;
  }
  auto request = JSON::MakeObject();
  request->Set("op", JSON::MakeString(arguments[1], true));
  auto args = JSON::MakeArray();
  for (std::size_t i = 2; i < arguments.size(); ++i) args->Append(JSON::MakeString(arguments[i], true));
  request->Set("args", args);
  return Process(request, content);
}

// --- Stop ---------------------------------------------------------------------

bool Backbone::Stop(bool notifyDaemon) {
  if (!running.load()) return true;
  Logger::Debug("[Backbone::Stop]<" + ToolBox::ToString(notifyDaemon) + "> Stopping this userExtension...");
  running.store(false);
  LauncherCore::RequestStop();
  const bool told = !notifyDaemon || TellDaemonSessionCloses();
  // The loop owns its listening socket, so no wake-up connection is needed:
  // the end it waits on is closed, which ends the wait, and the loop then
  // sees G_STOP. This happens even when the daemon could not be told, so a
  // stopped helper never keeps serving.
  std::string pipe;
  {
    std::lock_guard<std::mutex> lock(loopMutex);
    pipe = ownPipeName;
    Logger::Debug("[Backbone::Stop] Waking the accept loop of the local pipe [" + pipe + "]...");
    if (waiting != nullptr) waiting->Close();
  }
  WakePlaceWaiters();
  Logger::Debug("[Backbone::Stop] Closing finished");
  return told;
}
