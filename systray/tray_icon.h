// The tray's notification-area icon and everything the user does through
// it: the menu, balloons, the about text, the port copy, the platform page
// and the Options window.
//
// On Linux the icon is a StatusNotifierItem (libayatana-appindicator3): title
// "Vantorix Launcher", the icon from the program's icon folder, and a GTK menu
// the desktop shows itself (over dbusmenu) when the icon is clicked. Choosing
// an item posts WM_COMMAND with its command into the tray's queue, as the
// menu of the window's own TrackPopupMenu would; "Open Vantorix" is also the
// target of a middle click. Balloons are desktop notifications (libnotify),
// each replacing the previous one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "systray/launcher_state.h"
#include "systray/tray_window.h"

namespace systray {

constexpr const char* kTrayTitle = "Vantorix Launcher";
// The menu's commands and texts, in order; 0 is a separator.
struct TrayMenuEntry {
  std::uint32_t command;
  const char* text;
};
extern const TrayMenuEntry kTrayMenu[6];

// The Options window until it exists: opens it, runs it until it closes and
// returns its result. Empty: there is no Options window.
using OptionsWindowRunner = std::function<int()>;
// Closes the Options window the runner has open (its runner then returns).
using OptionsWindowCloser = std::function<void()>;

// Opens at most one Options window at a time. Without waiting, the window is
// opened from the loop (`later`) once the current message is done, and 1 is
// returned at once; with waiting, it runs now and its result is returned.
class OptionsOpener {
 public:
  OptionsOpener(OptionsWindowRunner runner, std::function<void(std::function<void()>)> later,
                OptionsWindowCloser closer = {})
      : runner_(std::move(runner)), later_(std::move(later)), closer_(std::move(closer)) {}
  int Open(bool wait);
  // Closes the window while one is open; nothing otherwise.
  void Close();
  bool Busy() const { return busy_.load(); }

 private:
  OptionsWindowRunner runner_;
  std::function<void(std::function<void()>)> later_;
  OptionsWindowCloser closer_;
  std::atomic<bool> busy_{false};
};

// Opening the platform page is accepted at most once a second (a double
// click, or a click right after the start, opens nothing more).
class OpenDebounce {
 public:
  using Clock = std::chrono::steady_clock;
  explicit OpenDebounce(Clock::time_point start) : last_(start) {}
  // True, and the time kept, when `now` is a second or more after the last
  // accepted one.
  bool Accept(Clock::time_point now);

 private:
  Clock::time_point last_;
};

class TrayIcon : public ITrayIcon {
 public:
  // `owner` receives the menu's commands; `iconFolder` holds the icon's PNG;
  // `programFolder` is where the daemon's "data.dir" is looked for.
  TrayIcon(ITrayHost& owner, std::string iconFolder, std::string programFolder, OptionsWindowRunner options,
           OptionsWindowCloser closeOptions);
  ~TrayIcon() override;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void AddOrModifyIcon(bool add) override;
  void RemoveTrayIcon() override;
  void ShowBalloon(const std::string& text) override;
  void ShowContextMenu() override;
  void CopyPortNumber() override;
  void OpenPlatform() override;
  int OpenOptions(bool wait) override;
  void CloseOptions() override;

  static std::string BuildAboutText(const LauncherState& state);
  // The port copy's text: the HTTP port when above 0, else the HTTPS port
  // when above 0, else "NotRunning".
  static std::string PortText(const LauncherState& state);

 private:
  struct Gtk;
  ITrayHost& owner_;
  std::string iconFolder_;
  std::string programFolder_;
  OpenDebounce debounce_;
  OptionsOpener options_;
  std::unique_ptr<Gtk> gtk_;
};

// The folder of the running program (where its icon folder and the
// daemon's "data.dir" lie).
std::string ProgramFolder();

}  // namespace systray
