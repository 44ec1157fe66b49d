// The environment a user's programs see in a login session, as the daemon
// reads it to expand variables in paths that a web page gives for that user.
//
// Sources, in order:
//   1. the user's service manager (systemd --user): the environment it was
//      started with, which login and the PAM modules set up for the user;
//   2. the session's leader process (the login shell or the display
//      manager's session process), when it runs as the user;
//   3. the clean environment that programs started as the user get
//      (UserEnvironment, process.h).
// A process's environment is read from /proc through a descriptor of the
// process's folder, whose owner is checked first, so a process that ends and
// whose id is taken meanwhile is never read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user.h"

namespace platform {

// A process environment is at most this large (the kernel's own limit for
// the argument and environment strings of a program is far below it).
inline constexpr std::size_t kMaxEnvironmentBytes = 1u << 20;

// The name=value entries of an environment block (NUL-separated); entries
// without "=" or with an empty name are left out.
std::vector<std::string> ParseEnvironmentBlock(std::string_view block);

// The environment of process `pid` when it runs as `uid`; none otherwise
// (gone, another account, unreadable, larger than kMaxEnvironmentBytes).
std::optional<std::vector<std::string>> EnvironmentOfProcess(std::uint32_t pid, std::uint32_t uid);

// The environment of the account's programs in the session (see above).
std::vector<std::string> SessionUserEnvironment(const UserAccount& account, std::optional<std::uint32_t> sessionId);

// The environment of a program started as the account in the session (the
// user's helper, and so everything it starts): the clean environment of
// UserEnvironment, in which the session's own environment (sources 1 and 2
// above) sets XAUTHORITY, WAYLAND_DISPLAY and DBUS_SESSION_BUS_ADDRESS where
// it has them, and DISPLAY where logind names none. A display manager's X
// server admits only clients with the session's cookie, which logind does not
// know.
std::vector<std::string> SessionProgramEnvironment(const UserAccount& account,
                                                   std::optional<std::uint32_t> sessionId);

}  // namespace platform
