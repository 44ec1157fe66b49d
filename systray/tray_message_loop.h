// The tray's message loop on GLib's default main context (the one GTK runs
// on): one FIFO for the program's own posts and the records received from
// other processes, dispatched one at a time to the window procedure between
// GTK's own events; timers as periodic GLib sources that queue WM_TIMER; the
// quit code of PostQuit.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include "platform/window_message.h"
#include "systray/tray_window.h"

namespace systray {

class TrayMessageLoop : public ITrayHost {
 public:
  using WindowProcedure = std::function<std::int64_t(std::uint32_t, std::uint64_t, std::int64_t)>;

  TrayMessageLoop();
  ~TrayMessageLoop() override;
  TrayMessageLoop(const TrayMessageLoop&) = delete;
  TrayMessageLoop& operator=(const TrayMessageLoop&) = delete;

  void SetWindowProcedure(WindowProcedure procedure) { procedure_ = std::move(procedure); }

  // Reads the records of `receiver` from the loop: those IsAcceptedFromOutside
  // admits join the FIFO, the others are dropped and counted.
  void ListenTo(platform::WindowMessageReceiver& receiver);
  std::uint64_t DroppedFromOutside() const { return droppedFromOutside_; }

  // Hands a message to the window procedure at once (SendMessage), unless the
  // window is gone.
  std::int64_t Send(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

  // ITrayHost
  void Post(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) override;
  void SetTimer(std::uint32_t id, unsigned periodMs) override;
  void KillTimer(std::uint32_t id) override;
  void PostQuit(int code) override;
  void DestroyWindow() override;

  bool TimerActive(std::uint32_t id) const { return timers_.count(id) != 0; }
  bool QuitPosted() const { return quitPosted_; }
  bool WindowDestroyed() const { return destroyed_; }

  // Runs until PostQuit and returns its code.
  int Run();

 private:
  static int OnDispatch(void* self);
  static int OnTimer(void* entry);
  static int OnReceiverReadable(int fd, unsigned condition, void* self);
  void ScheduleDispatch();

  struct TimerEntry {
    TrayMessageLoop* loop;
    std::uint32_t id;
  };

  WindowProcedure procedure_;
  std::deque<platform::WindowMessage> queue_;
  unsigned dispatchSource_ = 0;
  std::map<std::uint32_t, unsigned> timers_;  // timer id -> GLib source id
  unsigned receiverSource_ = 0;
  platform::WindowMessageReceiver* receiver_ = nullptr;
  std::uint64_t droppedFromOutside_ = 0;
  bool destroyed_ = false;
  bool quitPosted_ = false;
  int quitCode_ = 0;
  void* mainLoop_ = nullptr;  // GMainLoop while Run runs
};

}  // namespace systray
