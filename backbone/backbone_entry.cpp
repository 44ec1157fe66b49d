#include "backbone/backbone_entry.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backbone/backbone.h"
#include "backbone/download_media.h"
#include "launcher/process/daemon_pipe.h"
#include "backbone/test_environment.h"
#include "backbone/utils.h"
#include "backbone/zyl_communication_hub_start.h"
#include "launcher/core/config.h"
#include "launcher/core/daemon_entry.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/log_limits.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/json_value.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_system.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/process/execution_info.h"
#include "launcher/process/process_helpers.h"
#include "launcher/process/user_extension.h"
#include "launcher/process/user_session.h"
#include "platform/crash.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "platform/runtime_dir.h"
#include "platform/session.h"
#include "platform/session_end.h"
#include "platform/window_message.h"

namespace BackboneEntry {

namespace {

// The crash report's file in the DUMP folder.
constexpr const char* kDumpFileName = "Tessmire.dmp";
constexpr const char* kLoggerName = "Orvalon_backbone";
constexpr const char* kBindLogBaseName = "zyl_log_file";
constexpr const char* kUrlScheme = "vqlaunch://";
// BindSession on the daemon's global pipe.
constexpr int kBindSession = 1;
constexpr int kDaemonPipeTimeoutMs = 5000;
// Configuration options no file sets: the test and coverage modes.
constexpr int kTestModeOption = 1;
constexpr int kCoverageModeOption = 2;
#ifdef ORVALON_TEST_HOOKS
// The pipe name a "bind" announces in test mode.
constexpr const char* kTestPipeName = "foobarPIPE";
#endif

// PostQuitMessage: the next message the loop takes is WM_QUIT.
std::atomic<bool> quitPosted{false};

void PostQuitMessage() { quitPosted.store(true); }

bool TestMode() { return Config::IsActivated(kTestModeOption); }

// A log folder named after the keyword stays inside the helper's log
// folder, whatever the command line says.
std::string LogFolderName(const std::string& keyword) {
  return platform::IsPlainObjectName(keyword) ? keyword : std::string("_");
}

std::string LastErrorText() { return ToolBox::GetWinErrorMsg(platform::GetLastError()); }

// Step 2: a pause for a debugger to attach. The value is read as a decimal
// number (its leading digits); a text without one throws.
void SleepForDebugger() {
  const std::string delay = ToolBox::GetEnv("ZYLLD_DEBUG");
  if (delay.empty()) return;
  const int milliseconds = std::stoi(delay);
  Logger::Internal("[main] Sleeping for " + LogLimits::Excerpt(delay, 64) + " ms");
  if (milliseconds > 0) ToolBox::Sleep(static_cast<std::uint32_t>(milliseconds));
}

// Step 10: tracing of the hub and HTTP components, read by the system
// framework's tracer when it is first made (the hub inherits it).
void ActivateTracing(const std::string& userName) {
  const bool httpLogging = Config::IsActivated(Config::QALSYS_HTTP_LOGGING);
  std::string value;
  if (!httpLogging) Config::GetConfigVariableValue(Config::QALSYS_CMP_TO_TRACE, value);
  if (!httpLogging && value.empty()) return;
  std::string folder;
  FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_PATH, folder, true);
  if (httpLogging) value += " HUBTRACE HTTPARCH HTTP";
  value += " -flog_" + userName + ".txt";
  Logger::Debug("[main] Activating QALSYS logging in the folder \"" + folder + "\" with the value \"" + value + "\"");
  ToolBox::SetEnv("QALTraceDir", folder);
  ToolBox::SetEnv("ZYLSysTrace", value);
}

// The navigation identifier of "bind": a bare UUID or "vqlaunch://UUID/".
// Why the test environment file beside the program was not used, if so.
std::string testEnvironmentRefused;

std::string IdentifierOf(const std::string& argument) {
  if (argument.rfind(kUrlScheme, 0) != 0) return argument;
  return ToolBox::Replace(ToolBox::Replace(argument, kUrlScheme, "", true), "/", "", true);
}

UserSession BindSession() {
  UserSession session;
#ifdef ORVALON_TEST_HOOKS
  if (TestMode()) {
    JSON::Driver driver;
    if (driver.Parse("{\"user_name\": \"foo\", \"session_id\": \"1337\"}")) {
      UserSession::FromJSON(driver.GetRoot(), session);
    }
    return session;
  }
#endif
  if (!UserSession::GetProcessSession(session)) {
    Logger::Warn("[main] Failed to retrieve the current session!");
    session = UserSession();
  }
  return session;
}

std::string AnnouncedPipeName(const UserSession& session) {
#ifdef ORVALON_TEST_HOOKS
  if (TestMode()) return kTestPipeName;
#endif
  std::string pipe;
  UserExtension::ComputePipeName(session, pipe);
  return pipe;
}

// Step 13, "bind": tells the daemon which session, process and pipe belong
// to the identifier. Returns the exit code of an early return (100), else
// sets `result` and, when the helper goes on as "run", `runPipe`.
std::optional<int> Bind(const std::vector<std::string>& args, int& result, std::string& runPipe) {
  std::string identifier;
  if (args.size() >= 3) {
    identifier = IdentifierOf(args[2]);
    if (!Utils::IsValidRosetteUUID(identifier)) {
      Logger::Error("[main] Invalid rosette id! The given UUID does not have a valid syntax: [" +
                    LogLimits::Excerpt(identifier, 128) + "]");
      return kExitInvalidUuid;
    }
  }
  const UserSession session = BindSession();
  platform::PipeConnection client;
  if (!DaemonPipe::Connect(client, kDaemonPipeTimeoutMs)) {
    Logger::Error("[main] Failed to open the service's pipe!");
    result = kExitOpenFailed;
    return std::nullopt;
  }
  Logger::Debug("[main] Binding current session [" + session.ToString() + "] with this rosette UUID: [" + identifier +
                "]");
  auto payload = JSON::MakeObject();
  payload->Set("session", session.ToJSON());
  std::string pipeName;
  if (!identifier.empty()) {
    const std::uint32_t pid = Config::IsActivated(kCoverageModeOption) ? Process::GetParentProcessID()
                                                                        : Process::GetCurrentProcessID();
    pipeName = AnnouncedPipeName(session);
    payload->Set("uuid", JSON::MakeString(identifier, false));
    payload->Set("pid", JSON::MakeString(std::to_string(pid), false));
    payload->Set("pipename", JSON::MakeString(pipeName, false));
  }
  auto message = JSON::MakeObject();
  message->Set("msgType", JSON::MakeNumber(std::to_string(kBindSession)));
  message->Set("payload", payload);
  const std::string text = message->ToString();
  Logger::Debug("[main] Writing data into Named pipe: " + text);
  if (const platform::Error error = client.Write(text)) {
    platform::SetLastError(error);
    Logger::ErrorWithWinErr("[main] Failed to write this content into Named pipe: " + text);
    result = kExitWriteFailed;
    return std::nullopt;
  }
  client = platform::PipeConnection();
  if (!pipeName.empty()) {
    Logger::Internal("[main] This process may become an actual UserExtention! Changing log file... ");
    runPipe = pipeName;
    const std::string user = session.GetUserName().empty() ? Process::GetCurrentUserName() : session.GetUserName();
    if (!Logger::ChangeFile("run/" + LogFolderName(user), kBindLogBaseName)) {
      Logger::Warn("[main] Fail to change logging file!");
    }
  }
  return std::nullopt;
}

// The end of the session reaches the hidden window as the messages Windows
// sends: a stop signal as WM_ENDSESSION, the session closing as
// WM_QUERYENDSESSION. Should the window's queue refuse the message, the
// helper stops at once all the same.
void TellWindowSessionEnds(const std::string& window, platform::SessionEndEvent event, int detail) {
  const bool signal = event == platform::SessionEndEvent::kEndSession;
  Logger::Internal(signal ? "[main] Signal [" + std::to_string(detail) + "] received: the session ends."
                          : "[main] The session [" + std::to_string(detail) + "] is closing.");
  const platform::WindowMessage message{signal ? kWmEndSession : kWmQueryEndSession, signal ? 1u : 0u, 0};
  if (const platform::Error error = platform::PostWindowMessage(window, message)) {
    platform::SetLastError(error);
    Logger::WarnWithWinErr("[main] The hidden window did not take the message; stopping now.");
    Backbone::Stop(true);
  }
}

// Step 14: the run phase. Returns the exit code of an early return (168).
std::optional<int> RunPhase(const std::string& runPipe, int& result) {
  Logger::Internal("[main] Launching RUN function...");
  // The hub's starter reads the configuration and logs: it is joined on
  // every return, early ones included, so that it never runs on while exit()
  // destroys the process-wide state it reads. Starting the hub takes a
  // moment (a start and a short probe); a watched hub is then looked after
  // by the watcher's own threads.
  const std::jthread hubStarter(startHub);
  // The hidden window: the receiver of its class in the user's runtime
  // folder. One user has one such socket: a second helper of the same user
  // finds it served, the failed class registration.
  const std::string window = platform::WindowSocketPath(kWindowClass);
  platform::Error error{platform::kInvalidWindowHandle, 0};
  std::unique_ptr<platform::WindowMessageReceiver> receiver;
  if (!window.empty()) receiver = platform::WindowMessageReceiver::Listen(window, error);
  if (!receiver && error.code == platform::kAlreadyExists) {
    platform::SetLastError(error);
    Logger::ErrorWithWinErr("[main] Failed to register Window class!");
    return kExitClassFailed;
  }
  if (!receiver) {
    platform::SetLastError(error);
    Logger::ErrorWithWinErr("[main] Failed to create shadow Window!");
    result = kExitWindowFailed;
    return std::nullopt;
  }
  Logger::Debug("[main] Class successfully registered!");
  // A helper killed while it downloaded left its lock and temporary files
  // behind; the downloads that fell back to the TEMP folder are swept now,
  // not only when the same name is downloaded again.
  std::string temp;
  if (FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TEMP_PATH, temp, false)) {
    Utils::RemoveStaleDownloadFiles(temp);
  }

  const auto ownSession = platform::SessionOfThisProcess(*platform::CurrentSessionProvider());
  platform::SessionEndWatcher watcher(ownSession, [window](platform::SessionEndEvent event, int detail) {
    TellWindowSessionEnds(window, event, detail);
  });

  // The server's thread posts WM_QUIT once it has ended (and only then sets
  // `served`), so the loop below never leaves while the pipe is served.
  std::atomic<bool> served{false};
  int serverResult = Backbone::kOk;
  std::thread server([&] {
    Backbone::Start(runPipe, &serverResult, "");
    served.store(true);
    platform::PostWindowMessage(window, platform::WindowMessage{kWmQuit, 0, 0});
  });
  // Should anything below throw, the server is stopped and waited for
  // before the exception goes on.
  struct JoinAtEnd {
    std::thread& thread;
    ~JoinAtEnd() {
      if (!thread.joinable()) return;
      Backbone::Stop(false);
      thread.join();
    }
  } joinAtEnd{server};
  Logger::Debug("[main] Start function launched!");
  Logger::Debug("[main] Beginning message loop");
  for (;;) {
    platform::WindowMessage message;
    int rc = 1;
    if (quitPosted.exchange(false)) {
      rc = 0;
    } else if (const platform::Error received = receiver->Receive(message, nullptr, 1000)) {
      if (received.code == platform::kWaitTimeout) {
        // Nothing came: a server that ended without its message is seen here.
        if (served.load()) break;
        continue;
      }
      platform::SetLastError(received);
      rc = -1;
    } else if (message.message == kWmQuit) {
      rc = 0;
    }
    if (rc != 0) {
      Logger::Internal("[main] Message received! (rc: " + std::to_string(rc) + ")");
      if (rc == -1) {
        Logger::WarnWithWinErr("[main] Somethings went wrong with GetMessageW.");
        if (served.load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      WindowProc(message.message, message.wParam, message.lParam);
      continue;
    }
    // WM_QUIT: the loop ends only once the server has ended.
    if (!served.load()) continue;
    break;
  }
  Logger::Debug("[main] Message loop ended");
  Logger::Debug("[main] Waiting for the Backbone's thread...");
  server.join();
  Logger::Debug("[main] Backbone's thread ended!");
  result = serverResult;
  return std::nullopt;
}

std::int64_t StopFromWindow(bool notify) {
  Logger::Internal("[WindowProc] Stopping...");
  return Backbone::Stop(notify) ? 1 : 0;
}

int Run() {
  // 2, 3
  SleepForDebugger();
  Logger::Debug("[main] Start time: " + ToolBox::FormatTime(std::nullopt, true, true, "%Y_%m_%d-%H%M%S"));
  // 4, 5
  std::vector<std::string> args = ToolBox::GetCommandLineArgs();
  if (args.size() < 2) {
    Logger::Error("[main] empty commandline");
    return kExitEmptyCommandLine;
  }
  const std::string keyword = args[1];
  if (!testEnvironmentRefused.empty()) {
    Logger::Warn("[main] The test environment file is ignored: " + LogLimits::Excerpt(testEnvironmentRefused, 512));
  }
  Logger::Debug("[main] Command line: " + LogLimits::Excerpt(ToolBox::Join(args, ", ")));
  Logger::Info("[main] Keyword: [" + LogLimits::Excerpt(keyword, 128) + "]");
  // 6, 7
  const std::string userName = Process::GetCurrentUserName();
  if (userName.empty()) {
    Logger::Error("[main] Failed to retrieve current session! [" + LastErrorText() + "]");
    return kExitNoUser;
  }
  std::string subFolder = LogFolderName(keyword) + "/" + LogFolderName(userName);
  int context = keyword == "update" ? FileAndFoldersManager::kContextUpdate : FileAndFoldersManager::kContextUser;
  // 8: the test mode exists only in a build with the test seams.
#ifdef ORVALON_TEST_HOOKS
  const std::string testContext = ToolBox::GetEnv("TVX_CONTEXT");
  if (!testContext.empty()) {
    if (args.back() == testContext) {
      context = FileAndFoldersManager::kContextTest;
      Config::SetRunMode(kTestModeOption);
      Logger::SetStdOutLevel(0);
      Logger::SetLevel(0);
      subFolder += "/" + std::to_string(Process::GetCurrentProcessID());
      args.pop_back();
      std::string tool = ToolBox::GetEnv("QMB_TVX_EXECTOOL");
      if (tool.empty()) {
        Logger::Debug("[main] TVX MODE! config : " + Config::Dump());
      } else {
        tool = ToolBox::ToLower(tool);
        if (tool.find("memorycheck") != std::string::npos || tool.find("vqcov") != std::string::npos) {
          Config::SetRunMode(kCoverageModeOption);
          Logger::Debug("[main] COVERAGE MODE");
        }
      }
      Logger::Debug("[main] Config : " + Config::Dump());
    } else {
      Logger::Debug("[main] The last arg [" + LogLimits::Excerpt(args.back(), 128) + "] does not match!");
    }
  }
#endif
  // 9
  if (!LauncherCore::Initialize(context, kLoggerName, subFolder, "")) {
    Logger::Warn("[main] Failed to init MetaObject!");
    return kExitNoUser;
  }
  TellCrashHandlerItsFolders();
  // 10
  ActivateTracing(userName);

  int result = 0;
  std::string runPipe;
  if (keyword == "crash") {
    // 11
    if (!TestMode()) {
      Logger::Warn("[main] The keyword [crash] cannot be used in this context.");
      return kExitBadCommand;
    }
#ifdef ORVALON_TEST_HOOKS
    Logger::Warn("[main] imminent crash...");
    platform::WriteThroughNullPointer();
    Logger::Warn("[main] oops");
#endif
  } else if (keyword != "run" && keyword != "bind") {
    // 12
    JSON::ValuePtr content;
    result = Backbone::ProcessCmd(args, content);
    Logger::Debug("[main] Process operation finised! <rc=" + std::to_string(result) + ">");
  } else if (keyword == "run") {
    // 13, "run"
    if (args.size() == 3) {
      runPipe = args[2];
    } else {
      Logger::Error("[main] Invalid Run command line! Argument count: [" + std::to_string(args.size()) + "]");
      result = kExitBadCommand;
    }
  } else if (const auto early = Bind(args, result, runPipe)) {
    // 13, "bind"
    return *early;
  }
  // 14
  if (!runPipe.empty()) {
    if (const auto early = RunPhase(runPipe, result)) return *early;
  }
  // 15
  Logger::Debug("[main] Backbone end! <rc=" + std::to_string(result) + ">");
  return result;
}

}  // namespace

std::int64_t WindowProc(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  Logger::Internal("[WindowProc] Message received: [" + std::to_string(message) + "/" + std::to_string(wParam) + "/" +
                   std::to_string(lParam) + "]");
  switch (message) {
    case kWmDestroy:
      // The window's socket stays: it is also the main thread's queue, which
      // the loop reads until the server has ended.
      Logger::Debug("[WindowProc] WM_DESTROY received!");
      PostQuitMessage();
      Logger::Internal("[WindowProc] Forwarding message...");
      return 0;
    case kWmClose:
      Logger::Debug("[WindowProc] WM_CLOSE received!");
      return StopFromWindow(true);
    case kWmQueryEndSession:
      Logger::Debug("[WindowProc] WM_QUERYENDSESSION received!");
      return StopFromWindow(true);
    case kWmQuit:
      Logger::Debug("[WindowProc] WM_QUIT received!");
      return StopFromWindow(true);
    case kWmEndSession:
      Logger::Debug("[WindowProc] WM_ENDSESSION received!");
      PostQuitMessage();
      return StopFromWindow(true);
    case WM_STOP_UE:
      Logger::Debug("[WindowProc] WM_STOP_UE received!");
      return StopFromWindow(false);
    default:
      Logger::Internal("[WindowProc] message defaulted.");
      Logger::Internal("[WindowProc] Forwarding message...");
      return 0;
  }
}

void BackboneTerminate() {
  if (std::current_exception()) {
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& exception) {
      std::cerr << "[bb/terminate]Unhandled exception: " << exception.what() << std::endl;
    }
  } else {
    std::cerr << "[bb/terminate]Somethings went terribly wrong here! The process has been terminated but no "
                 "exception has been reported."
              << std::endl;
  }
  std::abort();
}

int Main() {
  // 1. Before any thread starts: the end-of-session signals wait for the
  // watcher (platform/session_end.h).
  platform::BlockSessionEndSignals();
  std::set_terminate(BackboneTerminate);
  InstallLauncherCrashHandler(kDumpFileName);
#ifdef ORVALON_TEST_HOOKS
  testEnvironmentRefused = BackboneTestEnvironment::ApplyBesideProgram();
#endif
  int result = 0;
  try {
    result = Run();
  } catch (...) {
    ToolBox::LogExceptionPtr(std::current_exception(), "[main] Exception thrown: ", true);
    result = kExitException;
    Logger::Debug("[main] Backbone end! <rc=" + std::to_string(result) + ">");
  }
  return result;
}

}  // namespace BackboneEntry
