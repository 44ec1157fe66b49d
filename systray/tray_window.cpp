/*
 * Turns numbered window messages into calls on the icon, the spinner and the host. The one value
 * it keeps between messages is the frame index: start draws frame 0 and arms the timer, a tick
 * advances the index and posts a next-frame message, and that message draws and arms the timer
 * again, until stop sets the index to -1. The destroy message and a confirmed session end share
 * one path, which takes the icon down before it quits.
 */
#include "systray/tray_window.h"

namespace systray {

const char* const kBalloonDownloading = "Downloading necessary data to start the installation.\nPlease wait...";
const char* const kBalloonLaunchingApplication = "Launching selected App.\nPlease wait...";
const char* const kBalloonUnzipping = "Launching installer.\nPlease wait...";
const char* const kBalloonRunScriptStart = "Launching custom script.\nPlease wait...";
const char* const kBalloonRunScriptEnd = "Custom script has finished.";

namespace {

// Only bits 0 to 15 count: 70000 gives 4464, and an lParam of -1, cast to unsigned by the caller,
// gives 65535.
std::uint32_t LowWord(std::uint64_t value) { return static_cast<std::uint32_t>(value & 0xFFFFu); }

// A start while the animation runs begins again at 0. The timer id is fixed, so the host replaces
// the running timer instead of adding a second one.
void StartAnimation(TrayWindowState& window) {
  window.frameIndex = 0;
  // Drawn before Show, so that the window comes up with frame 0 and not with what it held before.
  window.spinner.DrawAnimationFrame(0);
  window.spinner.Show();
  window.host.SetTimer(kSpinnerTimerId, kSpinnerTimerMs);
}

void NextFrame(TrayWindowState& window) {
  // A frame that comes after the stop (one the timer queued just before it,
  // or one posted from outside) must not show the window again.
  if (window.frameIndex < 0) return;
  window.spinner.DrawAnimationFrame(window.frameIndex);
  window.spinner.Show();
  window.host.SetTimer(kSpinnerTimerId, kSpinnerTimerMs);
}

void StopAnimation(TrayWindowState& window) {
  window.spinner.Hide();
  window.frameIndex = -1;
  // The timer's ticks would do nothing while stopped; stopping it spares the
  // program 30 wake-ups a second.
  window.host.KillTimer(kSpinnerTimerId);
}

void Tick(TrayWindowState& window, std::uint64_t timerId) {
  if (timerId != kSpinnerTimerId || window.frameIndex < 0) return;
  // The index wraps inside 0 to 29: 28 goes to 29, and 29 goes back to 0.
  window.frameIndex = window.frameIndex == kSpinnerFrames - 1 ? 0 : window.frameIndex + 1;
  // Drawing waits for the posted message; if a stop is handled in between, the index is -1 by then
  // and NextFrame draws nothing.
  window.host.Post(kWmTraySpinnerNextFrame, 0, 0);
}

// The low word chooses the view: 0 shows the balloon, 1 to 100 draws that progress, anything
// higher hides the window. 0x10000 + 50 draws 50, while -1 becomes 65535 and hides.
void Downloading(TrayWindowState& window, std::int64_t lParam) {
  const std::uint32_t value = LowWord(static_cast<std::uint64_t>(lParam));
  if (value == 0) {
    window.icon.ShowBalloon(kBalloonDownloading);
  } else if (value <= 100) {
    window.spinner.DrawProgress(static_cast<int>(value));
    window.spinner.Show();
  } else {
    window.spinner.Hide();
  }
}

void Command(TrayWindowState& window, std::uint64_t wParam) {
  switch (LowWord(wParam)) {
    case IDM_TRAY_ABOUT: window.icon.ShowBalloon(""); break;
    case IDM_TRAY_EXIT: window.host.PostQuit(0); break;
    case IDM_TRAY_COPY_PORT: window.icon.CopyPortNumber(); break;
    case IDM_TRAY_OPEN: window.icon.OpenPlatform(); break;
    case IDM_TRAY_OPTIONS: window.icon.OpenOptions(false); break;
    default: break;
  }
}

void IconEvent(TrayWindowState& window, std::int64_t lParam) {
  switch (LowWord(static_cast<std::uint64_t>(lParam))) {
    case kIconContextMenu:
    case kIconRightButtonUp: window.icon.ShowContextMenu(); break;
    case kIconLeftButtonUp:
      // Post only queues, so OpenPlatform runs before the cancel message is handled.
      window.host.Post(kWmCancelMode, 0, 0);
      window.icon.OpenPlatform();
      break;
    default: break;
  }
}

// The window goes (WM_CLOSE, the end of the session): the program ends, and
// an open Options window goes with it. Its loop turns inside the tray's, so
// the tray's own quit takes effect only once that loop has ended too.
void EndOfWindow(TrayWindowState& window) {
  window.icon.RemoveTrayIcon();
  window.icon.CloseOptions();
  window.host.PostQuit(0);
}

}  // namespace

std::string UpdatedBalloonText(std::uint64_t wParam, std::int64_t lParam) {
  switch (LowWord(wParam)) {
    case 0: return "Vantorix Launcher successfully updated.";
    case 1: return "Failed to execute Vantorix Launcher update.";
    case 2: return "Vantorix Launcher update requires a system restart.";
    case 3:
      return "Vantorix Launcher update failed with return code " +
             std::to_string(LowWord(static_cast<std::uint64_t>(lParam))) + ".";
    default: return {};
  }
}

std::int64_t TrayWndProc(TrayWindowState& window, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  switch (message) {
    case kWmDestroy: EndOfWindow(window); return 0;
    case kWmQueryEndSession: return 1;
    case kWmEndSession:
      // A zero wParam means the session is not ending after all, so the tray stays up.
      if (wParam != 0) EndOfWindow(window);
      return 0;
    case kWmNcActivate:
      if (wParam == 0) {
        window.host.Post(kWmCancelMode, 0, 0);
        return 0;
      }
      return 1;
    case kWmCommand: Command(window, wParam); return 0;
    case kWmTimer: Tick(window, wParam); return 0;
    case kWmTrayNotify: IconEvent(window, lParam); return 0;
    case kWmTrayDownloading: Downloading(window, lParam); return 0;
    case kWmTrayLaunchingApplication: window.icon.ShowBalloon(kBalloonLaunchingApplication); return 0;
    case kWmTrayUnzipping: window.icon.ShowBalloon(kBalloonUnzipping); return 0;
    case kWmTrayUpdated: {
      const std::string text = UpdatedBalloonText(wParam, lParam);
      // Result codes above 3 give an empty text, which must not become an empty balloon.
      if (!text.empty()) window.icon.ShowBalloon(text);
      return 0;
    }
    case kWmTraySpinnerStart: StartAnimation(window); return 0;
    case kWmTraySpinnerNextFrame: NextFrame(window); return 0;
    case kWmTraySpinnerStop: StopAnimation(window); return 0;
    case kWmTrayRunScriptStart: window.icon.ShowBalloon(kBalloonRunScriptStart); return 0;
    case kWmTrayRunScriptEnd: window.icon.ShowBalloon(kBalloonRunScriptEnd); return 0;
    // The default handling of WM_CLOSE destroys the window.
    case kWmClose: window.host.DestroyWindow(); return 0;
    default: return 0;
  }
}

// Depends on the tray's status messages staying contiguous: any message renumbered into 1034 to
// 1042 becomes open to other processes without a change here.
bool IsAcceptedFromOutside(std::uint32_t message) {
  return message == kWmClose || (message >= kWmTrayDownloading && message <= kWmTrayRunScriptEnd);
}

}  // namespace systray
