/*
 * Turns stop signals and logind's session changes into calls of one callback, on a thread the
 * watcher owns. The constructor opens the descriptors and starts the thread, which polls them
 * until the destructor writes to the eventfd and joins it. The signals must already be blocked in
 * every thread, or their default action can end the process before the signalfd delivers them.
 */
#include "platform/session_end.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace platform {

namespace {

// Used for both the mask and the signalfd, so the signals blocked are exactly those read.
sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockSessionEndSignals() {
  const sigset_t set = EndSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool SessionIsEnding(std::uint32_t id) {
  char* state = nullptr;
  const int rc = sd_session_get_state(std::to_string(id).c_str(), &state);
  const std::string text = state != nullptr ? state : "";
  std::free(state);
  // These errors mean there is no such session or no data on it, which counts as ending. Any other
  // failure says nothing about the session and gives false.
  if (rc < 0) return rc == -ENXIO || rc == -ENOENT || rc == -ENODATA;
  return text == "closing";
}

struct SessionEndWatcher::State {
  std::optional<std::uint32_t> sessionId;
  std::function<void(SessionEndEvent, int)> onEvent;
  UniqueFd signals;
  UniqueFd wake;
  sd_login_monitor* monitor = nullptr;
  bool sessionReported = false;
  std::thread thread;

  ~State() {
    if (monitor != nullptr) sd_login_monitor_unref(monitor);
  }

  void CheckSession() {
    if (SessionIsEnding(*sessionId)) {
      // Set before the callback. Run then leaves the monitor out of its polls, so the session is
      // reported once.
      sessionReported = true;
      onEvent(SessionEndEvent::kSessionEnding, static_cast<int>(*sessionId));
    }
  }

  void Run() {
    // A session that began to close before the monitor was made is seen at
    // once.
    if (monitor != nullptr) CheckSession();
    for (;;) {
      pollfd fds[3] = {};
      nfds_t count = 0;
      fds[count++] = {wake.Get(), POLLIN, 0};
      // 99 marks a descriptor that is not polled in this round. Without a signalfd, for example,
      // the monitor takes index 1 instead of 2.
      const nfds_t signalIndex = signals.IsValid() ? count : 99;
      if (signals.IsValid()) fds[count++] = {signals.Get(), POLLIN, 0};
      const nfds_t monitorIndex = monitor != nullptr && !sessionReported ? count : 99;
      if (monitorIndex != 99) {
        fds[count++] = {sd_login_monitor_get_fd(monitor), static_cast<short>(sd_login_monitor_get_events(monitor)), 0};
      }
      if (poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at first, so once the destructor has asked for the end no further event is
      // reported.
      if (fds[0].revents != 0) return;
      if (signalIndex != 99 && (fds[signalIndex].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        // Takes one signal a round; if another is pending, the next poll returns at once.
        if (read(signals.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
          onEvent(SessionEndEvent::kEndSession, static_cast<int>(info.ssi_signo));
        }
      }
      if (monitorIndex != 99 && fds[monitorIndex].revents != 0) {
        // Flushed before the state is read: a change that comes after the flush wakes the next
        // poll instead of being lost. The monitor reports changes of any session, so a wakeup
        // alone does not mean this one is ending.
        sd_login_monitor_flush(monitor);
        CheckSession();
      }
    }
  }
};

SessionEndWatcher::SessionEndWatcher(std::optional<std::uint32_t> sessionId,
                                     std::function<void(SessionEndEvent, int)> onEvent)
    : state_(std::make_unique<State>()) {
  state_->sessionId = sessionId;
  state_->onEvent = std::move(onEvent);
  state_->wake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const sigset_t set = EndSignals();
  state_->signals = UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  // The monitor exists only when there is an id, which is what lets CheckSession dereference
  // sessionId.
  if (sessionId && *sessionId != 0) {
    sd_login_monitor* monitor = nullptr;
    if (sd_login_monitor_new("session", &monitor) >= 0) state_->monitor = monitor;
  }
  // Without the eventfd the thread could not be told to stop, so none is started and Watching
  // gives false.
  if (!state_->wake.IsValid()) return;
  State* state = state_.get();
  state_->thread = std::thread([state] { state->Run(); });
}

// Waits for a callback in progress to return. onEvent must therefore not destroy the watcher, as
// the thread would be joining itself.
SessionEndWatcher::~SessionEndWatcher() {
  if (state_->thread.joinable()) {
    const std::uint64_t one = 1;
    if (write(state_->wake.Get(), &one, sizeof(one)) < 0) {
      // The eventfd cannot be full after one write; nothing else to do.
    }
    state_->thread.join();
  }
}

bool SessionEndWatcher::Watching() const {
  return state_->thread.joinable() && (state_->signals.IsValid() || state_->monitor != nullptr);
}

}  // namespace platform
