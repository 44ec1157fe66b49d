// The end of the login session a program of the user runs in.
//
// A session ends for such a program in two ways: the system tells it to stop
// (SIGTERM when the session's processes are stopped, SIGHUP when its
// terminal goes), or logind marks its session "closing" or forgets it. The
// watcher sees both on one thread of its own: the signals through a
// signalfd, the session through logind's monitor (sd_login_monitor), and
// reports each as an event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// Blocks SIGTERM and SIGHUP in the calling thread. Called first in main,
// before any thread starts, every thread inherits the mask, so the signals
// wait for the watcher's signalfd and never end the process on their own.
// Programs the process starts get an empty mask (process.h).
void BlockSessionEndSignals();

enum class SessionEndEvent {
  kEndSession,    // SIGTERM or SIGHUP arrived
  kSessionEnding  // the watched session is "closing" or gone
};

class SessionEndWatcher {
 public:
  // Watches the blocked signals and, when `sessionId` names a session, that
  // session's state. `onEvent` runs on the watcher's thread; the session
  // is reported once.
  SessionEndWatcher(std::optional<std::uint32_t> sessionId, std::function<void(SessionEndEvent, int)> onEvent);
  ~SessionEndWatcher();
  SessionEndWatcher(const SessionEndWatcher&) = delete;
  SessionEndWatcher& operator=(const SessionEndWatcher&) = delete;

  // False when neither the signals nor the session can be watched.
  bool Watching() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether logind's session `id` is ending for its programs: its state is
// "closing", or logind has no such session any more.
bool SessionIsEnding(std::uint32_t id);

}  // namespace platform
