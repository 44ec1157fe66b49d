// Running as a system service under systemd, and stopping a console run.
//
// The daemon was written for a service control manager that starts the
// service's main function on a thread of its own, hands it stop requests
// through a control handler and learns the service's state from status
// reports. Under systemd (Type=notify) the same roles are:
//  - the dispatcher: connects to the service manager through NOTIFY_SOCKET;
//    without it the process was not started by the service manager and the
//    dispatcher fails with kFailedServiceControllerConnect;
//  - stop and shutdown requests: SIGTERM, delivered as kServiceControlStop,
//    or kServiceControlShutdown while the system itself is stopping;
//  - status reports: sd_notify, READY=1 when running, STOPPING=1 when a stop
//    is pending, and a STATUS= text for every report.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"

namespace platform {

// Service states and controls, numbered as the daemon's service code numbers
// them.
enum ServiceState : int {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

enum ServiceControl : int {
  kServiceControlStop = 1,
  kServiceControlPause = 2,
  kServiceControlContinue = 3,
  kServiceControlInterrogate = 4,
  kServiceControlShutdown = 5,
};

struct ServiceStatus {
  int state = kServiceStopped;
  int win32ExitCode = 0;
  int serviceSpecificExitCode = 0;
  int checkPoint = 0;
  int waitHint = 0;
  // What keeps a service from doing its work while it runs on; added to the
  // status text when not empty.
  std::string problem;
};

// True when the service manager started this process (NOTIFY_SOCKET names
// its socket): its standard streams then go to the system journal.
bool StartedByServiceManager();

// Connects the calling thread to the service manager and runs `serviceMain`
// on a thread of its own. Control requests are handed to the registered
// control handler on the calling thread, one at a time. Returns once
// `serviceMain` has returned and the service has reported kServiceStopped
// (or never registered a handler). Fails at once, without running
// `serviceMain`, when the process was not started by the service manager.
Error RunServiceDispatcher(const std::function<void()>& serviceMain);

// Registers the control handler of the running dispatcher. False when no
// dispatcher runs.
bool RegisterServiceControlHandler(std::function<void(int control)> handler);

// Reports a status to the service manager. False when no dispatcher runs or
// the report could not be sent.
bool SetServiceStatus(const ServiceStatus& status);

// The message sd_notify receives for a status (READY=1, STOPPING=1, STATUS=).
std::string ServiceNotifyText(const ServiceStatus& status);

// Waits for one key press on the console: one byte read from standard input,
// unbuffered and without echo when it is a terminal. Returns at once when
// standard input is at its end (a service's /dev/null).
void WaitForConsoleKey();

// The first thing the daemon does: from now on SIGINT and SIGTERM no longer
// end the process by themselves. One that arrives before a console watcher
// or the service dispatcher is in place is kept and handed to the first of
// them that catches it, so a stop sent while the daemon starts ends it in
// order; between and after them such a signal is kept and has no effect.
void HoldStopSignals();

// For a console run: while the object lives, SIGINT (Ctrl-C) and SIGTERM
// call `onStop` on a thread of the watcher (never in signal context), once
// per signal. The previous dispositions come back when it is destroyed.
class ConsoleStopWatcher {
 public:
  explicit ConsoleStopWatcher(std::function<void()> onStop);
  ~ConsoleStopWatcher();
  ConsoleStopWatcher(const ConsoleStopWatcher&) = delete;
  ConsoleStopWatcher& operator=(const ConsoleStopWatcher&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
