// The entry of the tray program Lumivane: its command line ("--spinner",
// "--options"), the single-instance rule, the start of its window and the
// message loop, and its exit codes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "systray/tray_message_loop.h"
#include "systray/tray_window.h"

namespace systray {

// The single-instance names (named objects in the user's runtime folder) and
// the window classes (the socket the posts arrive on).
constexpr const char* kTrayMutexName = "83a29bd5-3203-431f-8252-2f39b3756899";
constexpr const char* kSpinnerMutexName = "b6f0e937-2cb9-45bf-801d-1b973f620b55";
constexpr const char* kTrayWindowClass = "VqLauncherTray";
constexpr const char* kSpinnerWindowClass = "VqLauncherSpinner";
constexpr const char* kContinueDiagnosticOnError = "ZYL_ContinueDiagnosticOnError";

// What the entry makes; the real program gives the GTK parts, tests fakes.
struct TrayParts {
  // Connects to the display, the program's counterpart of registering its
  // window class; false when there is none.
  std::function<bool()> openDisplay;
  std::function<std::unique_ptr<ISpinnerWindow>()> makeSpinner;
  std::function<std::unique_ptr<ITrayIcon>(ITrayHost&)> makeIcon;
  // Hooks the end of the session (signals, the display going away) to the
  // loop; may be empty.
  std::function<void(TrayMessageLoop&)> watchSession;
};

// Runs the program with the arguments after the program name and returns its
// exit code: 1 when another instance runs (and ZYL_ContinueDiagnosticOnError
// is empty) or there is no display; the Options window's result with
// "--options"; otherwise the quit code of the loop (0).
int WinMain(const std::vector<std::string>& args, const TrayParts& parts);

}  // namespace systray
