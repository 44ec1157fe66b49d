// What the tray asks of the user's desktop: its opener for URLs and folders
// (xdg-open) and the user's desktop folder.
#pragma once

#include <string>

namespace systray {

// Hands `target` (a URL or a folder) to xdg-open: one argument, no shell.
// Failures to start it are written to standard error; the opener's own
// result is not waited for.
void OpenWithDesktop(const std::string& target);

// The user's desktop folder as XDG user dirs names it (XDG_DESKTOP_DIR in
// "$XDG_CONFIG_HOME/user-dirs.dirs", else "~/.config/user-dirs.dirs", with
// "$HOME/" taken from the environment); empty when none is named.
std::string UserDesktopFolder();

// The value of XDG_DESKTOP_DIR in the text of a user-dirs.dirs file, "$HOME"
// replaced by `home`; empty when the file names none or a relative one.
std::string DesktopFolderOf(const std::string& userDirs, const std::string& home);

}  // namespace systray
