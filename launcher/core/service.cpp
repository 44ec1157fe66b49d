#include "launcher/core/service.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_env.h"
#include "platform/crash.h"
#include "platform/error.h"

namespace {

// `statusMutex` guards `status` and `checkPoint`: each SetStatus updates and
// sends the record as one unit. `workerMutex` guards the worker thread
// object, which the handler's thread and the main thread both join.
std::mutex statusMutex;
platform::ServiceStatus status;
int checkPoint = 0;  // grows with every pending report of the process

std::mutex workerMutex;
// Held by ServiceMain from the worker's creation until it reported the
// service running: a core that ends at once must not report its stop before
// that, or the service would end up reported running after it stopped.
std::mutex startMutex;
std::thread workerThread;
bool workerStarted = false;
// Set by ServiceMain once it started the worker or failed to (guarded by
// workerMutex): a stop that comes while the service starts waits for that,
// so that it joins the worker rather than finding none yet, and its stop
// reports follow the start's.
bool workerDecided = false;
std::condition_variable workerDecidedChanged;
int workerExitCode = 0;

// Signalled by the worker once the run callback has returned.
std::atomic<bool> serviceEvent{false};
std::atomic<bool> running{false};
ServiceWrapper::Callback runCallback;
ServiceWrapper::Callback stopCallback;

// The result of waiting for the worker: 0 when it has ended, 0xFFFFFFFF
// (a failed wait) when there is no worker to wait for.
unsigned long JoinWorker() {
  std::lock_guard<std::mutex> lock(workerMutex);
  if (workerThread.joinable() && workerThread.get_id() != std::this_thread::get_id()) {
    workerThread.join();
    return 0;
  }
  return workerStarted && !workerThread.joinable() ? 0 : 0xFFFFFFFFul;
}

}  // namespace

bool ServiceWrapper::Run(Callback run, Callback stop) {
  if (running.load()) {
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(statusMutex);
    status = platform::ServiceStatus{};
    status.state = platform::kServiceStartPending;
  }
  serviceEvent.store(false);
  Logger::Info("[ServiceWrapper::Run] Starting service.");
  running.store(true);
  runCallback = std::move(run);
  stopCallback = std::move(stop);

  bool result = true;
  platform::Error error = platform::RunServiceDispatcher(&ServiceWrapper::ServiceMain);
  if (!error) {
    Logger::Info("[ServiceWrapper::Run] The service is closed!");
  } else {
    platform::SetLastError(error);
    Logger::ErrorWithWinErr("[ServiceWrapper::Run] StartServiceCtrlDispatcher failed!");
    result = false;
  }
  {
    std::lock_guard<std::mutex> lock(workerMutex);
    if (workerThread.joinable()) {
      workerThread.join();
    }
    workerThread = std::thread();
    workerStarted = false;
    workerDecided = false;
  }
  running.store(false);
  return result;
}

void ServiceWrapper::ServiceMain() {
  Logger::Info("[ServiceWrapper::ServiceMain] Trying to start service's core function...");
  if (!platform::RegisterServiceControlHandler(&ServiceWrapper::ServiceCtrlHandler)) {
    Logger::Error("[ServiceWrapper::ServiceMain] Failed to register the service!");
    return;
  }
  Logger::Info("[ServiceWrapper::ServiceMain] Service registered successfully!");
  SetStatus(platform::kServiceStartPending, 1, 0, true);
  std::unique_lock<std::mutex> startLock(startMutex);
  bool started = false;
  try {
    std::lock_guard<std::mutex> lock(workerMutex);
    workerThread = std::thread([] {
      platform::UseCrashStackOnThisThread();
      { std::lock_guard<std::mutex> running(startMutex); }
      workerExitCode = ServiceWorkerThread();
    });
    workerStarted = started = true;
  } catch (const std::system_error&) {
    started = false;
  }
  if (started) {
    SetStatus(platform::kServiceRunning, 2, 0, true);
    Logger::Info("[ServiceWrapper::ServiceMain] Functional thread started!");
  } else {
    SetStatus(platform::kServiceStopped, 2, kExitWorkerNotStarted, true);
    Logger::Error("[ServiceWrapper::ServiceMain] Failed to start functional thread!");
  }
  {
    std::lock_guard<std::mutex> lock(workerMutex);
    workerDecided = true;
  }
  workerDecidedChanged.notify_all();
  startLock.unlock();
}

int ServiceWrapper::ServiceWorkerThread() {
  int exitCode = 0;
  try {
    Logger::Debug("[ServiceWrapper::ServiceWorkerThread] Starting Service's core threads...");
    if (runCallback()) {
      Logger::Internal("[ServiceWrapper::ServiceWorkerThread] HTTP Server terminated! Shutting down service...");
    } else {
      Logger::Error("[ServiceWrapper::ServiceWorkerThread] Core function failed!");
      exitCode = kExitCoreFailed;
    }
    serviceEvent.store(true);
    Logger::Debug("[ServiceWrapper::ServiceWorkerThread] Stopping service...");
    if (!running.load()) {
      return exitCode;
    }
    SetStatus(platform::kServiceStopPending, 6, exitCode, true);
    if (!stopCallback()) {
      Logger::Internal("[ServiceWrapper::ServiceWorkerThread] An error occurred while stopping the service!");
    }
    running.store(false);
    SetStatus(platform::kServiceStopped, 7, exitCode, true);
  } catch (...) {
    ToolBox::LogExceptionPtr(std::current_exception(), "[ServiceWrapper::ServiceWorkerThread] Exception thrown: ",
                             true);
  }
  return exitCode;
}

void ServiceWrapper::ServiceCtrlHandler(int control) {
  int currentState;
  {
    std::lock_guard<std::mutex> lock(statusMutex);
    currentState = status.state;
  }
  switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown: {
      Logger::Internal(control == platform::kServiceControlStop
                           ? "[ServiceWrapper::ServiceCtrlHandler] STOP ORDER RECEIVED"
                           : "[LauncherCore::ServiceCtrlHandler] SHUTDOWN ORDER RECEIVED");
      {
        std::unique_lock<std::mutex> lock(workerMutex);
        workerDecidedChanged.wait(lock, [] { return workerDecided; });
      }
      SetStatus(platform::kServiceStopPending, 4, 0, true);
      bool stopped = stopCallback ? stopCallback() : false;
      unsigned long wait = JoinWorker();
      if (wait != 0) {
        Logger::Warn("[ServiceWrapper::ServiceCtrlHandler] Failed to join the Service's main thread! (rc:" +
                     std::to_string(wait) + ")");
      }
      if (stopped) {
        running.store(false);
        Logger::Internal("[ServiceWrapper::ServiceCtrlHandler] STOP handling successful!");
      } else {
        Logger::Warn("[ServiceWrapper::ServiceCtrlHandler] STOP handling failed!");
      }
      SetStatus(platform::kServiceStopped, 5, 0, true);
      return;
    }
    case platform::kServiceControlPause:
      Logger::Internal("[ServiceWrapper::ServiceCtrlHandler] PAUSE ORDER RECEIVED");
      break;
    case platform::kServiceControlContinue:
      Logger::Internal("[LauncherCore::ServiceCtrlHandler] CONTINUE ORDER RECEIVED");
      break;
    case platform::kServiceControlInterrogate:
      SetStatus(currentState, 0, 0, false);
      return;
    default:
      Logger::Internal("[ServiceWrapper::ServiceCtrlHandler] UNKNOWN ORDER RECEIVED! Code: " + std::to_string(control));
      break;
  }
  SetStatus(currentState, 0, 0, true);
}

bool ServiceWrapper::SetStatus(int state, int waitHint, int exitCode, bool log) {
  std::lock_guard<std::mutex> lock(statusMutex);
  if (log) {
    Logger::Internal("[ServiceWrapper::SetStatus] Trying to set service status:\n\t-iCurState: [" +
                     std::to_string(state) + "]\n\t-iWaitHint: [" + std::to_string(waitHint) +
                     "]\n\t-iWin32ExitCode: [" + std::to_string(exitCode) + "]\n\t-dwCheckPoint: [" +
                     std::to_string(checkPoint) + "]");
  }
  status.state = state;
  if (exitCode != 0) {
    status.win32ExitCode = 1066;  // a service-specific error
    status.serviceSpecificExitCode = exitCode;
  } else {
    status.win32ExitCode = 0;
  }
  status.waitHint = waitHint;
  if (state == platform::kServiceRunning || state == platform::kServiceStopped) {
    status.checkPoint = 0;
  } else {
    status.checkPoint = checkPoint++;
  }
  return platform::SetServiceStatus(status);
}

void ServiceWrapper::SetProblem(const std::string& problem) {
  std::lock_guard<std::mutex> lock(statusMutex);
  status.problem = problem;
  if (running.load()) platform::SetServiceStatus(status);
}

platform::ServiceStatus ServiceWrapper::GetStatus() {
  std::lock_guard<std::mutex> lock(statusMutex);
  return status;
}
