// The tray program's window: its message numbers, the parts it drives (the
// notification-area icon and the spinner window, behind interfaces so that
// tests can put fakes in their place), and the window procedure TrayWndProc
// that answers the whole message table. The table is the protocol every
// sender (the daemon, the helper, the program itself) follows.
#pragma once

#include <cstdint>
#include <string>

namespace systray {

// Plain message numbers; WM_USER is 1024.
constexpr std::uint32_t kWmDestroy = 2;
constexpr std::uint32_t kWmClose = 16;
constexpr std::uint32_t kWmQueryEndSession = 17;
constexpr std::uint32_t kWmEndSession = 22;
constexpr std::uint32_t kWmCancelMode = 31;
constexpr std::uint32_t kWmNcActivate = 134;
constexpr std::uint32_t kWmCommand = 273;
constexpr std::uint32_t kWmTimer = 275;
constexpr std::uint32_t kWmTrayNotify = 1025;                 // WM_TRAY_NOTIFY
constexpr std::uint32_t kWmTrayDownloading = 1034;            // WM_TRAY_DOWNLOADING
constexpr std::uint32_t kWmTrayLaunchingApplication = 1035;   // WM_TRAY_LAUNCHING_APPLICATION
constexpr std::uint32_t kWmTrayUnzipping = 1036;              // WM_TRAY_UNZIPPING
constexpr std::uint32_t kWmTrayUpdated = 1037;                // WM_TRAY_UPDATED
constexpr std::uint32_t kWmTraySpinnerStart = 1038;           // WM_TRAY_SPINNER_START
constexpr std::uint32_t kWmTraySpinnerNextFrame = 1039;       // WM_TRAY_SPINNER_NEXT_FRAME
constexpr std::uint32_t kWmTraySpinnerStop = 1040;            // WM_TRAY_SPINNER_STOP
constexpr std::uint32_t kWmTrayRunScriptStart = 1041;         // WM_TRAY_RUNSCRIPT_START
constexpr std::uint32_t kWmTrayRunScriptEnd = 1042;           // WM_TRAY_RUNSCRIPT_END

// Menu commands (low word of WM_COMMAND's wParam).
constexpr std::uint32_t IDM_TRAY_ABOUT = 1002;
constexpr std::uint32_t IDM_TRAY_EXIT = 1003;
constexpr std::uint32_t IDM_TRAY_COPY_PORT = 1004;
constexpr std::uint32_t IDM_TRAY_OPEN = 1005;
constexpr std::uint32_t IDM_TRAY_OPTIONS = 1006;

// Icon events (low word of 1025's lParam).
constexpr std::uint32_t kIconLeftButtonUp = 514;
constexpr std::uint32_t kIconRightButtonUp = 517;
constexpr std::uint32_t kIconContextMenu = 123;

// The animation timer and its period.
constexpr std::uint32_t kSpinnerTimerId = 1;
constexpr unsigned kSpinnerTimerMs = 33;
constexpr int kSpinnerFrames = 30;

// The notification-area icon, its menu, balloons and the Options window.
class ITrayIcon {
 public:
  virtual ~ITrayIcon() = default;
  virtual void AddOrModifyIcon(bool add) = 0;
  virtual void RemoveTrayIcon() = 0;
  virtual void ShowBalloon(const std::string& text) = 0;
  virtual void ShowContextMenu() = 0;
  virtual void CopyPortNumber() = 0;
  virtual void OpenPlatform() = 0;
  // With `wait`, returns the Options window's result once it closes;
  // without, returns 1 at once.
  virtual int OpenOptions(bool wait) = 0;
  // Closes the Options window while it is open, its Diagnostics tab with it,
  // so that its loop (which turns inside the tray's) ends; nothing when none
  // is open.
  virtual void CloseOptions() = 0;
};

// The busy animation and the progress view.
class ISpinnerWindow {
 public:
  virtual ~ISpinnerWindow() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void DrawProgress(int value) = 0;       // 1 to 100
  virtual void DrawAnimationFrame(int index) = 0;  // 0 to 29
};

// What the window procedure asks of the loop that runs it.
class ITrayHost {
 public:
  virtual ~ITrayHost() = default;
  // Queues a message for the own window (PostMessage).
  virtual void Post(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) = 0;
  // Arms timer `id` with `periodMs`, replacing an earlier timer of that id.
  virtual void SetTimer(std::uint32_t id, unsigned periodMs) = 0;
  virtual void KillTimer(std::uint32_t id) = 0;
  // Ends the loop with `code` (PostQuitMessage).
  virtual void PostQuit(int code) = 0;
  // Destroys the window; it receives WM_DESTROY at once.
  virtual void DestroyWindow() = 0;
};

// The window's own state and the parts it drives.
struct TrayWindowState {
  ITrayIcon& icon;
  ISpinnerWindow& spinner;
  ITrayHost& host;
  // -1 while the animation is stopped, otherwise the frame to draw next.
  int frameIndex = 0;
};

// The balloon texts of the table.
extern const char* const kBalloonDownloading;
extern const char* const kBalloonLaunchingApplication;
extern const char* const kBalloonUnzipping;
extern const char* const kBalloonRunScriptStart;
extern const char* const kBalloonRunScriptEnd;
// The balloon of 1037 for a result code (low word of wParam) and return code
// (low word of lParam); empty for results that show nothing.
std::string UpdatedBalloonText(std::uint64_t wParam, std::int64_t lParam);

// Handles one message of the window and returns its result.
std::int64_t TrayWndProc(TrayWindowState& window, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

// True for the messages another process may post to the tray: WM_CLOSE and
// 1034 to 1042. The others (icon callbacks, menu commands, timers, the
// system's messages) only come from inside the program, so records of them
// that arrive from outside are dropped: any program of the user could
// otherwise open menus, copy to the clipboard or open the browser.
bool IsAcceptedFromOutside(std::uint32_t message);

}  // namespace systray
