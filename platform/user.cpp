/*
 * Looks up accounts, groups and login sessions through the C library and logind, and keeps the
 * process's own id at hand. The passwd and group look-ups share one loop that enlarges the buffer,
 * and copy what they return before that buffer goes. The optional results do not tell an unknown
 * entry from a failed look-up. The questions about the running process pass its own ids to the
 * general look-ups.
 */
#include "platform/user.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <systemd/sd-login.h>

namespace platform {
namespace {

// Runs one of the reentrant look-ups (getpwnam_r and its kin), growing the
// buffer the entry's texts live in while the call asks for more room.
template <typename Entry, typename Call>
bool LookUpEntry(Entry& entry, std::vector<char>& buffer, Call call) {
  // The buffer grows fourfold from 1 KiB: 4, 16, 64 KiB and so on to 4 MiB (1 << 22). An entry
  // that does not fit even there ends as not found, so the loop is bounded.
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int rc = call(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // An unknown name or id is no error to these calls: they return 0 and leave `found` null.
    return rc == 0 && found != nullptr;
  }
}

// The text pointers in `entry` point into `buffer`, which dies with this function, so the texts
// are copied into strings; a null one becomes empty.
template <typename Call>
std::optional<UserAccount> FindUser(Call call) {
  passwd entry{};
  std::vector<char> buffer;
  if (!LookUpEntry(entry, buffer, call)) return std::nullopt;
  UserAccount account;
  account.uid = entry.pw_uid;
  account.gid = entry.pw_gid;
  account.name = entry.pw_name ? entry.pw_name : "";
  account.home = entry.pw_dir ? entry.pw_dir : "";
  account.shell = entry.pw_shell ? entry.pw_shell : "";
  return account;
}

}  // namespace

std::optional<UserAccount> FindUserByName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return FindUser([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return getpwnam_r(name.c_str(), entry, buffer, size, found);
  });
}

std::optional<UserAccount> FindUserById(std::uint32_t uid) {
  return FindUser([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
    return getpwuid_r(uid, entry, buffer, size, found);
  });
}

std::vector<std::uint32_t> GroupsOfUser(const UserAccount& account) {
  int count = 32;
  std::vector<gid_t> groups(count);
  // `count` goes in as the room and comes out as the number of groups. With 40 groups the first
  // call fails and sets 40, the list grows to 72, and the second call fits. The 32 spare places
  // allow for groups added in between.
  while (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  // getgrouplist returns the primary group as well, so it is placed first here and skipped in the
  // loop, else it would appear twice.
  std::vector<std::uint32_t> result{account.gid};
  for (int i = 0; i < count; ++i) {
    if (groups[i] != account.gid) result.push_back(groups[i]);
  }
  return result;
}

std::optional<std::uint32_t> FindGroupId(const std::string& name) {
  if (name.empty()) return std::nullopt;
  group entry{};
  std::vector<char> buffer;
  const bool found = LookUpEntry(entry, buffer, [&](group* e, char* b, std::size_t size, group** f) {
    return getgrnam_r(name.c_str(), e, b, size, f);
  });
  if (!found) return std::nullopt;
  return entry.gr_gid;
}

namespace {

// getpid costs a system call and every log line asks for it: the id is kept,
// and forgotten in the child of a fork.
std::atomic<std::uint32_t> gProcessId{0};

void ForgetProcessId() { gProcessId.store(0, std::memory_order_relaxed); }

}  // namespace

std::uint32_t CurrentProcessId() {
  // Registered on the first call, before an id is kept, so a child forked earlier has nothing to
  // forget. If registering fails, the id is asked for each time. Relaxed order is enough, as every
  // thread of a process stores the same value.
  static const bool registered = ::pthread_atfork(nullptr, nullptr, &ForgetProcessId) == 0;
  std::uint32_t id = gProcessId.load(std::memory_order_relaxed);
  if (id == 0 || !registered) {
    id = static_cast<std::uint32_t>(getpid());
    gProcessId.store(id, std::memory_order_relaxed);
  }
  return id;
}

std::uint32_t ParentProcessId() { return static_cast<std::uint32_t>(getppid()); }

std::uint32_t CurrentUserId() { return geteuid(); }

std::string CurrentUserName() {
  const auto account = FindUserById(geteuid());
  return account ? account->name : std::string();
}

std::optional<std::uint32_t> SessionIdOfProcess(std::uint32_t pid) {
  // 0 would make logind's call answer for the calling process, and a value above 0x7FFFFFFF would
  // turn negative as a pid_t.
  if (pid == 0 || pid > 0x7FFFFFFFu) return std::nullopt;
  char* session = nullptr;
  const int rc = sd_pid_get_session(static_cast<pid_t>(pid), &session);
  std::unique_ptr<char, decltype(&free)> owned(session, &free);
  // This must come before the test for errors: -ENODATA is negative too, but means that the
  // process belongs to no session.
  if (rc == -ENODATA || (rc >= 0 && session == nullptr)) return 0;
  if (rc < 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long id = std::strtoul(session, &end, 10);
  // The whole name must be a number: "12" gives 12, while "c2" (no digits at the start) and "3x"
  // (text left over) give none. strtoul never clears errno, hence the reset before it.
  if (errno != 0 || end == session || *end != '\0' || id > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

std::optional<std::uint32_t> CurrentSessionId() { return SessionIdOfProcess(CurrentProcessId()); }

std::optional<std::uint32_t> SessionUserId(std::uint32_t sessionId) {
  uid_t uid = 0;
  if (sd_session_get_uid(std::to_string(sessionId).c_str(), &uid) < 0) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

}  // namespace platform
