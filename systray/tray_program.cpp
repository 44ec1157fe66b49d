#include "systray/tray_program.h"

#include <algorithm>
#include <cstdio>

#include "platform/environment.h"
#include "platform/named_lock.h"
#include "platform/window_message.h"

namespace systray {

int WinMain(const std::vector<std::string>& args, const TrayParts& parts) {
  const bool spinnerOnly = std::find(args.begin(), args.end(), "--spinner") != args.end();
  const std::string mutexName = spinnerOnly ? kSpinnerMutexName : kTrayMutexName;
  const std::string className = spinnerOnly ? kSpinnerWindowClass : kTrayWindowClass;

  // Without a display the program ends as a failed class registration does.
  // It looks before it takes its name, so such a start leaves nothing behind.
  if (!parts.openDisplay()) {
    std::fprintf(stderr, "Lumivane: no display to show the tray on\n");
    return 1;
  }

  platform::Error error;
  const auto instance = platform::NamedObjectHolder::Acquire(mutexName, error);
  if (!instance && error.code == platform::kAlreadyExists) {
    std::string further;
    platform::GetEnvironmentVariable(kContinueDiagnosticOnError, further);
    if (further.empty()) {
      std::fprintf(stderr, "Lumivane: another instance already runs in this session\n");
      return 1;
    }
  }

  TrayMessageLoop loop;
  // Signals are caught from here on; the loop hands them to the window once
  // it runs.
  if (parts.watchSession) parts.watchSession(loop);
  // A further instance finds the class's socket taken: it runs without
  // receiving posts, which keep going to the first instance.
  const auto receiver = platform::WindowMessageReceiver::Listen(platform::WindowSocketPath(className), error);
  if (receiver) loop.ListenTo(*receiver);

  const std::unique_ptr<ISpinnerWindow> spinner = parts.makeSpinner();
  const std::unique_ptr<ITrayIcon> icon = parts.makeIcon(loop);
  icon->AddOrModifyIcon(false);
  TrayWindowState window{*icon, *spinner, loop};
  loop.SetWindowProcedure([&window](std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
    return TrayWndProc(window, message, wParam, lParam);
  });

  for (const std::string& argument : args) {
    if (argument == "--options") return icon->OpenOptions(true);
    if (argument == "--spinner") loop.Post(kWmTraySpinnerStart, 0, 0);
  }
  return loop.Run();
}

}  // namespace systray
