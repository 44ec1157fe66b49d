/*
 * Finds the environment of an account's login session by reading it from a running process. The
 * process id comes from the cgroup tree or the session's state file, the block is read through
 * /proc once the owner matches, and is then split into entries. A source that fails at any step
 * gives nothing, and the next one is tried. One public function hands out the session's
 * environment whole; the other starts from the clean environment and takes over up to four
 * variables.
 */
#include "platform/user_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// The process that runs the account's service manager: the one process of
// the manager's own scope in the unified cgroup tree.
std::optional<std::uint32_t> ServiceManagerOf(std::uint32_t uid) {
  const std::string user = std::to_string(uid);
  std::ifstream procs("/sys/fs/cgroup/user.slice/user-" + user + ".slice/user@" + user +
                      ".service/init.scope/cgroup.procs");
  unsigned long pid = 0;
  // A missing or empty file makes the extraction fail. The upper bound keeps the number positive
  // as a signed 32-bit pid.
  if (!(procs >> pid) || pid == 0 || pid > 0x7FFFFFFFul) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// The session's leader as logind records it in the session's state file
// (this libsystemd has no call for it).
std::optional<std::uint32_t> LeaderOf(std::uint32_t sessionId) {
  std::ifstream state("/run/systemd/sessions/" + std::to_string(sessionId));
  for (std::string line; std::getline(state, line);) {
    if (line.rfind("LEADER=", 0) != 0) continue;
    try {
      // The first LEADER= line decides: an empty, non-numeric or oversized value makes stoul
      // throw, and the function ends with nothing instead of reading on.
      const unsigned long pid = std::stoul(line.substr(7));
      if (pid > 0 && pid <= 0x7FFFFFFFul) return static_cast<std::uint32_t>(pid);
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The session's own environment: its service manager's, else its leader's.
std::optional<std::vector<std::string>> SessionsOwnEnvironment(const UserAccount& account,
                                                               std::optional<std::uint32_t> sessionId) {
  if (const auto manager = ServiceManagerOf(account.uid)) {
    // A manager that is found but cannot be read does not end the search; the leader still gets
    // its turn.
    if (auto environment = EnvironmentOfProcess(*manager, account.uid)) return environment;
  }
  if (sessionId) {
    if (const auto leader = LeaderOf(*sessionId)) {
      if (auto environment = EnvironmentOfProcess(*leader, account.uid)) return environment;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> ParseEnvironmentBlock(std::string_view block) {
  std::vector<std::string> entries;
  std::size_t from = 0;
  while (from < block.size()) {
    std::size_t end = block.find('\0', from);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view entry = block.substr(from, end - from);
    const std::size_t equals = entry.find('=');
    if (equals != std::string_view::npos && equals > 0) entries.emplace_back(entry);
    // A last entry without a NUL ends at the block's size, so from passes it and the loop stops:
    // for the 7 bytes A=1, NUL, B=2, from goes 0, 4, 8.
    from = end + 1;
  }
  return entries;
}

std::optional<std::vector<std::string>> EnvironmentOfProcess(std::uint32_t pid, std::uint32_t uid) {
  if (pid == 0 || pid > 0x7FFFFFFFu) return std::nullopt;
  // The folder's descriptor stays bound to this process: once it has ended,
  // reads through it fail even when its id is used again.
  UniqueFd folder(open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsValid()) return std::nullopt;
  struct stat info {};
  if (fstat(folder.Get(), &info) != 0 || info.st_uid != uid) return std::nullopt;
  UniqueFd file(openat(folder.Get(), "environ", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.IsValid()) return std::nullopt;
  std::string block;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(file.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // Tested before appending, so the block never exceeds the limit; exactly kMaxEnvironmentBytes
    // still passes.
    if (block.size() + static_cast<std::size_t>(n) > kMaxEnvironmentBytes) return std::nullopt;
    block.append(buffer, static_cast<std::size_t>(n));
  }
  auto entries = ParseEnvironmentBlock(block);
  // An empty result counts as none, so that callers turn to their next source.
  if (entries.empty()) return std::nullopt;
  return entries;
}

std::vector<std::string> SessionUserEnvironment(const UserAccount& account, std::optional<std::uint32_t> sessionId) {
  if (auto environment = SessionsOwnEnvironment(account, sessionId)) return *environment;
  return UserEnvironment(account, sessionId);
}

std::vector<std::string> SessionProgramEnvironment(const UserAccount& account,
                                                   std::optional<std::uint32_t> sessionId) {
  std::vector<std::string> result = UserEnvironment(account, sessionId);
  const auto session = SessionsOwnEnvironment(account, sessionId);
  if (!session) return result;
  const auto find = [](std::vector<std::string>& entries, std::string_view name) {
    return std::find_if(entries.begin(), entries.end(), [name](const std::string& entry) {
      // The = must follow the name directly: DISPLAY does not match DISPLAY_X=1. The size test
      // comes first, so the index stays inside the entry.
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
  };
  std::vector<std::string> own = *session;
  for (const std::string_view name : {"XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}) {
    const auto given = find(own, name);
    // NAME= with nothing after it is one character longer than the name; such an empty value
    // replaces nothing.
    if (given == own.end() || given->size() == name.size() + 1) continue;
    // Searched anew for each name, since push_back can invalidate earlier iterators.
    const auto present = find(result, name);
    if (present == result.end()) {
      result.push_back(*given);
    } else if (name != "DISPLAY") {
      *present = *given;
    }
  }
  return result;
}

}  // namespace platform
