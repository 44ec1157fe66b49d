// Desktop shortcuts of the helper: a freedesktop entry "<name>.desktop" in
// the session user's desktop folder (the XDG user-dirs file names it), made
// with the user's rights since the helper runs as the user.
//
// The entry is written to a temporary file in that folder and renamed over
// the entry's name, with mode 0755 (desktops start only executable entries).
// Its keys: Type=Application, Name, Comment (when a description is given),
// Exec, Icon (when iconIndex is 0 or more), Terminal=false. Each element of
// the command is one Exec argument, quoted by the Desktop Entry rules, so an
// argument holding a blank stays one argument. A program whose path holds
// "%" is started through /bin/sh -c 'exec "$0" "$@"' with the program and its
// arguments after it: GLib looks for the Exec line's program before it turns
// "%%" into "%", and would refuse the entry.
//
// Results are Windows result codes: 0 saved (or, in coverage mode, everything
// but the write done), E_FAIL for missing or refused arguments, a desktop
// folder that cannot be found or made, or an entry that cannot be written.
// A name, description, icon path or command element holding a control
// character other than tab is refused: a line break would add keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Utils {

constexpr std::int32_t kShortcutOk = 0;
constexpr std::int32_t kShortcutFailed = static_cast<std::int32_t>(0x80004005u);  // E_FAIL

std::int32_t MakeShortcut(const std::vector<std::string>& cmd, const std::string& scName, const std::string& scDesc,
                          const std::string& iconPath, int iconIndex);

// The Exec value of `cmd`: every element in double quotes, with a backslash
// before ", `, $ and \, and % written %%, then escaped as a string value of
// the entry (each \ doubled).
std::string DesktopExecValue(const std::vector<std::string>& cmd);

}  // namespace Utils
