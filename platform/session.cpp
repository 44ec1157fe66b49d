/*
 * Answers which login sessions exist and which one a process belongs to, through a provider picked
 * at each request: the installed one, else one that asks logind, else one made up from the
 * process's own user. SessionOfThisProcess and FindSession work on whatever provider they are
 * handed, so fixed sessions pass through the same code as real ones. The executable and folder
 * checks ask the file system directly and need no provider.
 */
#include "platform/session.h"

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/environment.h"
#include "platform/user.h"

namespace platform {

namespace {

// Takes over a string that sd-login allocated: it is copied, then freed here, so the caller must
// not use the pointer again. Null gives empty text.
std::string TakeText(char* text) {
  std::string result = text != nullptr ? text : "";
  std::free(text);
  return result;
}

class LogindSessionProvider : public SessionProvider {
 public:
  std::optional<std::vector<LoginSession>> Sessions() const override {
    char** names = nullptr;
    const int count = sd_get_sessions(&names);
    // A negative count is an error and gives none, which callers can tell from an empty list.
    if (count < 0) return std::nullopt;
    std::vector<LoginSession> sessions;
    for (int i = 0; i < count; ++i) {
      const std::string name = TakeText(names[i]);
      char* end = nullptr;
      // For "c1" parsing stops at the "c", so *end is not the terminator. A number too large for
      // strtoul comes back as ULONG_MAX, which the upper bound refuses, so the cast below loses
      // nothing.
      const unsigned long id = std::strtoul(name.c_str(), &end, 10);
      // Sessions named with something else than a number ("c1" for some
      // greeters) cannot be named in the launcher's records.
      if (name.empty() || *end != '\0' || id > 0xFFFFFFFEul) continue;
      LoginSession session;
      session.id = static_cast<std::uint32_t>(id);
      uid_t uid = 0;
      // The session may have ended since the names were listed; it is then left out. Its name is
      // already freed, so skipping leaks nothing.
      if (sd_session_get_uid(name.c_str(), &uid) < 0) continue;
      session.uid = uid;
      char* text = nullptr;
      // A text that cannot be read stays empty and the session is still listed. Without a class or
      // state it does not count as active.
      if (sd_session_get_class(name.c_str(), &text) >= 0) session.sessionClass = TakeText(text);
      text = nullptr;
      if (sd_session_get_state(name.c_str(), &text) >= 0) session.state = TakeText(text);
      text = nullptr;
      if (sd_session_get_seat(name.c_str(), &text) >= 0) session.seat = TakeText(text);
      if (const auto account = FindUserById(uid)) session.userName = account->name;
      sessions.push_back(std::move(session));
    }
    // TakeText freed the strings one by one; only the array itself is left.
    std::free(names);
    // Sorted as numbers: 9 comes before 10, which an order by name would reverse.
    std::sort(sessions.begin(), sessions.end(),
              [](const LoginSession& a, const LoginSession& b) { return a.id < b.id; });
    return sessions;
  }
  std::optional<std::uint32_t> SessionOfProcess(std::uint32_t pid) const override { return SessionIdOfProcess(pid); }
};

// Without logind: the process's own user in the process's own session.
class OwnUserSessionProvider : public SessionProvider {
 public:
  std::optional<std::vector<LoginSession>> Sessions() const override {
    LoginSession session;
    session.id = SessionOfProcess(CurrentProcessId()).value_or(0);
    session.uid = CurrentUserId();
    session.userName = CurrentUserName();
    session.sessionClass = "user";
    session.state = "active";
    session.seat = "seat0";
    return std::vector<LoginSession>{session};
  }
  std::optional<std::uint32_t> SessionOfProcess(std::uint32_t pid) const override {
    // An unreadable session becomes 0 here, so this provider never answers none.
    return SessionIdOfProcess(pid).value_or(0);
  }
};

// logind runs when the system was booted with systemd and its seat folder
// exists (the check sd-login's own documentation gives).
bool LogindRuns() { return sd_booted() > 0 && access("/run/systemd/seats/", F_OK) == 0; }

// Guards installedProvider, which any thread may read or replace.
std::mutex providerMutex;
std::shared_ptr<const SessionProvider> installedProvider;

}  // namespace

// With nothing installed, each call checks for logind again and returns a new object. The shared
// pointer keeps a provider usable for its holder after another is installed.
std::shared_ptr<const SessionProvider> CurrentSessionProvider() {
  std::lock_guard<std::mutex> lock(providerMutex);
  if (installedProvider) return installedProvider;
  if (LogindRuns()) return std::make_shared<LogindSessionProvider>();
  return std::make_shared<OwnUserSessionProvider>();
}

void SetSessionProvider(std::shared_ptr<const SessionProvider> provider) {
  std::lock_guard<std::mutex> lock(providerMutex);
  installedProvider = std::move(provider);
}

std::optional<std::uint32_t> SessionOfThisProcess(const SessionProvider& provider) {
  const auto own = provider.SessionOfProcess(CurrentProcessId());
  // Both 0 and none go on to the environment variable. Each later failure returns `own` unchanged,
  // so the caller still sees which of the two it was.
  if (own && *own != 0) return own;
  std::string named;
  // Ten digits are enough for the largest id, 4294967294. Allowing digits only keeps out the signs
  // and blanks strtoul would accept.
  if (!GetEnvironmentVariable("XDG_SESSION_ID", named) || named.empty() || named.size() > 10 ||
      named.find_first_not_of("0123456789") != std::string::npos) {
    return own;
  }
  const unsigned long id = std::strtoul(named.c_str(), nullptr, 10);
  if (id == 0 || id > 0xFFFFFFFEul) return own;
  const auto session = FindSession(provider, static_cast<std::uint32_t>(id));
  // The variable is only a claim: a session of another account, or one the provider does not list,
  // is ignored.
  if (!session || session->uid != CurrentUserId()) return own;
  return session->id;
}

std::optional<LoginSession> FindSession(const SessionProvider& provider, std::uint32_t id) {
  const auto sessions = provider.Sessions();
  if (!sessions) return std::nullopt;
  for (const auto& session : *sessions) {
    if (session.id == id) return session;
  }
  return std::nullopt;
}

std::optional<std::string> ExecutableOfProcess(std::uint32_t pid) {
  // Larger values do not fit a positive pid_t.
  if (pid == 0 || pid > 0x7FFFFFFFu) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target without an error, so a full buffer may hold only part of the path.
  // 4095 bytes is the longest result accepted.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

std::optional<std::uint32_t> OwnerOfFolder(const std::string& path) {
  struct stat info {};
  if (path.empty() || lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return static_cast<std::uint32_t>(info.st_uid);
}

std::optional<std::uint32_t> FakeSessionProvider::SessionOfProcess(std::uint32_t pid) const {
  // The first mapping of a process wins; mapping the same process again has no effect.
  for (const auto& [process, session] : processes_) {
    if (process == pid) return session;
  }
  return 0;
}

}  // namespace platform
