// The login sessions of the machine: which users are logged on, in which
// numbered session, and whether the session is the active one of its seat.
//
// The real provider asks logind (sd-login). Where logind does not run (a
// container, a machine booted without systemd) the running process's own
// user is the only session, numbered as the process's session (0 outside
// any). Tests install a fake provider with fixed sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct LoginSession {
  std::uint32_t id = 0;
  std::uint32_t uid = 0;
  std::string userName;
  // logind's class ("user", "greeter", ...) and state ("active", "online",
  // "closing").
  std::string sessionClass;
  std::string state;
  // The seat the session is attached to ("seat0" for the machine's own
  // screen and keyboard); empty for a session without one (a remote login
  // over SSH), which logind reports as active all the same.
  std::string seat;

  // A session a person works in right now: class "user", state "active".
  bool IsActiveUserSession() const { return sessionClass == "user" && state == "active"; }
  // The same at a seat: the session in front of one of the machine's screens.
  bool IsActiveSeatSession() const { return IsActiveUserSession() && !seat.empty(); }
};

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  // Every session, in ascending id order; none when they cannot be listed.
  virtual std::optional<std::vector<LoginSession>> Sessions() const = 0;
  // The session the process with that id belongs to (0 outside any).
  virtual std::optional<std::uint32_t> SessionOfProcess(std::uint32_t pid) const = 0;
};

// The provider in use: the one installed by SetSessionProvider, else logind
// where it runs, else the process's own user as the only session.
std::shared_ptr<const SessionProvider> CurrentSessionProvider();

// Installs a provider (a fake in tests); null goes back to the default.
void SetSessionProvider(std::shared_ptr<const SessionProvider> provider);

// The session this process works for: the one the provider gives for its
// pid, else (a program started by a system service sits in the service's
// control group, outside any session) the one XDG_SESSION_ID names, when the
// provider knows that session as this account's. 0 outside any; none when
// the process's own session cannot be read.
std::optional<std::uint32_t> SessionOfThisProcess(const SessionProvider& provider);

// The session of that id among the provider's sessions, if any.
std::optional<LoginSession> FindSession(const SessionProvider& provider, std::uint32_t id);

// What the daemon checks before it acts on what a session's process asks:
// the program a process runs (its /proc link, resolved) and the owner of a
// folder, examined without following a link at its end. None when the
// process is gone, or the path is no folder or is a link.
std::optional<std::string> ExecutableOfProcess(std::uint32_t pid);
std::optional<std::uint32_t> OwnerOfFolder(const std::string& path);

// Fixed sessions for tests. Processes are mapped to sessions explicitly;
// an unmapped process is outside any session (0).
class FakeSessionProvider : public SessionProvider {
 public:
  explicit FakeSessionProvider(std::vector<LoginSession> sessions) : sessions_(std::move(sessions)) {}
  std::optional<std::vector<LoginSession>> Sessions() const override { return sessions_; }
  std::optional<std::uint32_t> SessionOfProcess(std::uint32_t pid) const override;
  void MapProcess(std::uint32_t pid, std::uint32_t sessionId) { processes_.emplace_back(pid, sessionId); }

 private:
  std::vector<LoginSession> sessions_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> processes_;
};

}  // namespace platform
