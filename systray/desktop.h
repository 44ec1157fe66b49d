// What the tray asks of the user's desktop: its opener for URLs and folders
// (xdg-open).
#pragma once

#include <string>

namespace systray {

// Hands `target` (a URL or a folder) to xdg-open: one argument, no shell.
// Failures to start it are written to standard error; the opener's own
// result is not waited for.
void OpenWithDesktop(const std::string& target);

}  // namespace systray
