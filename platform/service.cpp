/*
 * Turns stop signals into ordinary calls and reports service states to systemd. The signal handler
 * writes into the pipe of the current SignalRelay, and a thread blocked in Wait reads it: the
 * caller of RunServiceDispatcher under the service manager, the watcher's own thread in a console
 * run. The service's threads reach the dispatcher through the shared `dispatcher` state, and wake
 * its relay after a change the loop has to see. Handlers and status reports are accepted only
 * while a dispatcher runs.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"

namespace platform {

namespace {

// Signals reach the process in signal context; the handler only writes the
// signal's number into a pipe, and an ordinary thread reads it there.
// A signal that finds no relay waits in `heldSignal` for the next one.
std::atomic<int> relayWriteFd{-1};
std::atomic<int> heldSignal{0};

void RelayHandler(int signalNumber) {
  // write may change errno, which the interrupted code may be about to read.
  int savedErrno = errno;
  int fd = relayWriteFd.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
  } else {
    heldSignal.store(signalNumber);
  }
  errno = savedErrno;
}

void InstallRelayHandler(int signalNumber, struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = RelayHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signalNumber, &action, previous);
}

// One relay at a time: it installs the handlers for `signals` and restores
// the previous dispositions when it goes.
class SignalRelay {
 public:
  explicit SignalRelay(std::vector<int> signals) : signals_(std::move(signals)) {
    // Only the write end becomes non-blocking: the handler must not hang on a full pipe, while
    // Wait has to block until a byte comes.
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    // Published before the handlers go in, so that they find the pipe, and before heldSignal is
    // emptied, so that a signal arriving after that goes to the pipe.
    relayWriteFd.store(fds_[1]);
    previous_.resize(signals_.size());
    for (size_t i = 0; i < signals_.size(); ++i) {
      InstallRelayHandler(signals_[i], &previous_[i]);
    }
    // A stop signal held since the start is this relay's first.
    const int held = heldSignal.exchange(0);
    if (held != 0 && std::find(signals_.begin(), signals_.end(), held) != signals_.end()) {
      unsigned char byte = static_cast<unsigned char>(held);
      [[maybe_unused]] ssize_t written = ::write(fds_[1], &byte, 1);
    }
  }

  ~SignalRelay() {
    for (size_t i = 0; i < signals_.size(); ++i) {
      ::sigaction(signals_[i], &previous_[i], nullptr);
    }
    // Cleared before the close: a handler left in place by HoldStopSignals then stores the signal
    // instead of writing to a closed or reused descriptor.
    relayWriteFd.store(-1);
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool Ok() const { return fds_[0] >= 0; }

  // Wakes a waiting Wait with 0.
  void Wake() {
    // Signal numbers start at 1, so a zero byte cannot be mistaken for a signal.
    unsigned char byte = 0;
    [[maybe_unused]] ssize_t written = ::write(fds_[1], &byte, 1);
  }

  // The next signal number, or 0 for a wake-up.
  int Wait() {
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(fds_[0], &byte, 1);
      if (n == 1) return byte;
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
  }

  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
  int fds_[2] = {-1, -1};
};

// A stop while the whole system goes down is a shutdown, as the service
// control manager tells a service at system shutdown.
bool SystemIsStopping() {
  sd_bus* bus = nullptr;
  // Without an answer from the bus the stop counts as an ordinary one.
  if (sd_bus_open_system(&bus) < 0) {
    return false;
  }
  char* state = nullptr;
  int rc = sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                      "org.freedesktop.systemd1.Manager", "SystemState", nullptr, &state);
  bool stopping = rc >= 0 && state != nullptr && std::string(state) == "stopping";
  std::free(state);
  sd_bus_flush_close_unref(bus);
  return stopping;
}

// The dispatcher's state; guarded by `mutex`.
struct Dispatcher {
  std::mutex mutex;
  // Points into the stack frame of RunServiceDispatcher; null means that no dispatcher runs.
  SignalRelay* relay = nullptr;
  std::function<void(int)> handler;
  // Set once kServiceStopped is reported; from then on the control handler is not called again.
  bool stopped = false;
  bool mainReturned = false;
};
Dispatcher dispatcher;

const char* StateName(int state) {
  switch (state) {
    case kServiceStopped: return "Stopped";
    case kServiceStartPending: return "Starting";
    case kServiceStopPending: return "Stopping";
    case kServiceRunning: return "Running";
    case kServiceContinuePending: return "Continuing";
    case kServicePausePending: return "Pausing";
    case kServicePaused: return "Paused";
    default: return "Unknown state";
  }
}

}  // namespace

std::string ServiceNotifyText(const ServiceStatus& status) {
  std::string text;
  if (status.state == kServiceRunning) {
    text += "READY=1\n";
  } else if (status.state == kServiceStopPending) {
    text += "STOPPING=1\n";
  }
  text += "STATUS=";
  text += StateName(status.state);
  // The service's own code appears only beside a nonzero win32ExitCode: 1066 and 10 give " (exit
  // code 1066, service exit code 10)", while 0 and 10 add nothing.
  if (status.win32ExitCode != 0) {
    text += " (exit code " + std::to_string(status.win32ExitCode) + ", service exit code " +
            std::to_string(status.serviceSpecificExitCode) + ")";
  }
  if (!status.problem.empty()) text += ": " + status.problem;
  return text;
}

bool StartedByServiceManager() {
  std::string socket;
  GetEnvironmentVariable("NOTIFY_SOCKET", socket);
  // A socket path starts with "/", a name in the abstract namespace with "@".
  return !socket.empty() && (socket[0] == '/' || socket[0] == '@');
}

Error RunServiceDispatcher(const std::function<void()>& serviceMain) {
  if (!StartedByServiceManager()) {
    return {kFailedServiceControllerConnect, 0};
  }
  // In place before the service's thread starts, so a SIGTERM during its start-up waits in the
  // pipe.
  SignalRelay relay({SIGTERM});
  if (!relay.Ok()) {
    return LastErrno();
  }
  {
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    if (dispatcher.relay != nullptr) {
      return {kBusy, 0};
    }
    dispatcher.relay = &relay;
    dispatcher.handler = nullptr;
    dispatcher.stopped = false;
    dispatcher.mainReturned = false;
  }
  std::thread mainThread([&serviceMain, &relay] {
    serviceMain();
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    dispatcher.mainReturned = true;
    relay.Wake();
  });

  // A stop that arrives before the handler is registered waits for it.
  int pendingControls = 0;
  for (;;) {
    std::function<void(int)> handler;
    {
      std::lock_guard<std::mutex> lock(dispatcher.mutex);
      // The return of `serviceMain` alone does not end a service with a handler: its other threads
      // may still work, and the loop goes on until one reports kServiceStopped.
      if (dispatcher.mainReturned && (dispatcher.stopped || !dispatcher.handler)) {
        break;
      }
      if (!dispatcher.stopped) {
        handler = dispatcher.handler;
      }
    }
    if (handler && pendingControls > 0) {
      --pendingControls;
      // Called on a copy and without the mutex, because the handler may call SetServiceStatus,
      // which locks the same mutex. With two signals pending, the second call is skipped if the
      // first one reported kServiceStopped.
      handler(SystemIsStopping() ? kServiceControlShutdown : kServiceControlStop);
      continue;
    }
    if (relay.Wait() == SIGTERM) {
      ++pendingControls;
    }
  }
  mainThread.join();
  std::lock_guard<std::mutex> lock(dispatcher.mutex);
  // Cleared under the mutex while `relay` still exists, so a late status report finds null and
  // fails instead of waking a destroyed relay.
  dispatcher.relay = nullptr;
  dispatcher.handler = nullptr;
  return {};
}

bool RegisterServiceControlHandler(std::function<void(int control)> handler) {
  std::lock_guard<std::mutex> lock(dispatcher.mutex);
  if (dispatcher.relay == nullptr) {
    return false;
  }
  dispatcher.handler = std::move(handler);
  // Makes the loop pick up the handler; a stop counted earlier would otherwise stay pending until
  // the next byte in the pipe.
  dispatcher.relay->Wake();
  return true;
}

bool SetServiceStatus(const ServiceStatus& status) {
  std::lock_guard<std::mutex> lock(dispatcher.mutex);
  if (dispatcher.relay == nullptr) {
    SetLastError({kInvalidHandle, 0});
    return false;
  }
  int rc = sd_notify(0, ServiceNotifyText(status).c_str());
  // Done even when the report could not be sent, so that the dispatcher can still return. The flag
  // follows sd_notify, so the last message is out before the loop sees the stop.
  if (status.state == kServiceStopped) {
    dispatcher.stopped = true;
    dispatcher.relay->Wake();
  }
  // sd_notify returns 0 when NOTIFY_SOCKET is not set and a negative errno value on failure.
  if (rc <= 0) {
    SetLastError(rc < 0 ? Error{ErrorFromErrno(-rc), -rc} : Error{kFailedServiceControllerConnect, 0});
    return false;
  }
  return true;
}

void WaitForConsoleKey() {
  termios saved{};
  bool terminal = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    // ISIG is left as it was, so Ctrl-C can still raise SIGINT instead of counting as the key.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &raw);
  }
  char key = 0;
  while (::read(0, &key, 1) < 0 && errno == EINTR) {
  }
  if (terminal) {
    ::tcsetattr(0, TCSANOW, &saved);
  }
}

void HoldStopSignals() {
  InstallRelayHandler(SIGINT, nullptr);
  InstallRelayHandler(SIGTERM, nullptr);
}

struct ConsoleStopWatcher::State {
  SignalRelay relay{{SIGINT, SIGTERM}};
  std::atomic<bool> ending{false};
  std::thread thread;
};

ConsoleStopWatcher::ConsoleStopWatcher(std::function<void()> onStop) : state_(std::make_unique<State>()) {
  // The relay already catches signals here; one that arrives before the thread runs waits in the
  // pipe. The thread uses this raw pointer, which stays valid because the destructor joins before
  // State is freed.
  State* state = state_.get();
  state->thread = std::thread([state, onStop = std::move(onStop)] {
    if (!state->relay.Ok()) {
      return;
    }
    while (!state->ending.load()) {
      int signalNumber = state->relay.Wait();
      if (signalNumber != 0 && !state->ending.load()) {
        onStop();
      }
    }
  });
}

ConsoleStopWatcher::~ConsoleStopWatcher() {
  // Set before the wake-up, so the thread finds it when Wait returns. A signal read after this
  // point no longer calls `onStop`.
  state_->ending.store(true);
  state_->relay.Wake();
  state_->thread.join();
}

}  // namespace platform
