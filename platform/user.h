// Users and groups of the system's account database (passwd and group, through
// NSS), and the identity of the running process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One account as passwd describes it.
struct UserAccount {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;  // primary group
  std::string name;
  std::string home;
  std::string shell;
};

// The account of that name, or none when the name is unknown (or empty).
std::optional<UserAccount> FindUserByName(const std::string& name);

// The account of that id, or none.
std::optional<UserAccount> FindUserById(std::uint32_t uid);

// The groups the account belongs to: its primary group first, then every
// group that lists it as a member (what initgroups would set).
std::vector<std::uint32_t> GroupsOfUser(const UserAccount& account);

// The id of the group of that name, or none.
std::optional<std::uint32_t> FindGroupId(const std::string& name);

// The running process: its id, its effective user id, and that user's name
// (empty when the account database has no entry for it).
std::uint32_t CurrentProcessId();
// The id of the process's parent; 0 when the parent lies outside the
// process's pid namespace.
std::uint32_t ParentProcessId();
std::uint32_t CurrentUserId();
std::string CurrentUserName();

// The login session a process belongs to, as logind numbers it; 0 for a
// process outside any login session (a system service), as service
// processes run in session 0 elsewhere. None when the process is gone or
// logind names its session with something that is not a number.
std::optional<std::uint32_t> SessionIdOfProcess(std::uint32_t pid);
std::optional<std::uint32_t> CurrentSessionId();

// The account logged on in a login session, when logind knows the session.
std::optional<std::uint32_t> SessionUserId(std::uint32_t sessionId);

}  // namespace platform
