// Runs the daemon as a system service: the service manager's dispatcher on
// the main thread, a worker thread that runs the daemon's core, status
// reports of the service's states, and stop and shutdown requests answered
// through the stop callback.
//
// On Linux the service manager is systemd (Type=notify): the states reach it
// through sd_notify, and a stop request is SIGTERM (platform/service.h).
#pragma once

#include <functional>
#include <string>

#include "platform/service.h"

class ServiceWrapper {
 public:
  using Callback = std::function<bool()>;

  // The name of the service in the dispatch table and the handler
  // registration.
  static constexpr const char* kServiceName = "ZYLLaunchDaemon";
  // Service-specific exit codes.
  static constexpr int kExitWorkerNotStarted = 6;
  static constexpr int kExitCoreFailed = 10;

  // Connects to the service manager and runs the service until it stopped.
  // True when the dispatcher ran and returned; false when it could not start
  // (the program was not started by the service manager).
  static bool Run(Callback runCallback, Callback stopCallback);

  static void ServiceMain();
  // Returns the service-specific exit code.
  static int ServiceWorkerThread();
  static void ServiceCtrlHandler(int control);
  static bool SetStatus(int state, int waitHint, int exitCode, bool log);

  // The status last reported.
  static platform::ServiceStatus GetStatus();
  // From now on the status text names `problem` (a service that runs on
  // without serving); reported again at once while the service runs. A
  // new Run starts without one.
  static void SetProblem(const std::string& problem);
};
