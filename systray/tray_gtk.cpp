#include "systray/tray_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include "launcher/core/data_pointer.h"
#include "systray/options.h"
#include "systray/spinner_window.h"
#include "systray/tray_icon.h"

// GTK, GLib, fontconfig and their friends keep caches for the life of the
// process and do not free them at exit; those are not leaks of this program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libatk\nleak:libX11.so\nleak:libxkbcommon.so\nleak:libepoxy.so\n"
         "leak:libayatana\nleak:libdbusmenu\nleak:libnotify.so\n";
}

namespace systray {
namespace {

// The Options window while it is open: the end of the tray's window (WM_CLOSE,
// the end of the session) closes it, so that its loop (which runs in place of
// the tray's) ends too.
std::weak_ptr<toolkit::UiWindow>& OpenOptionsWindow() {
  static std::weak_ptr<toolkit::UiWindow> window;
  return window;
}

// Closed as from its title bar: with the result it holds.
void CloseOpenOptionsWindow() {
  if (const std::shared_ptr<toolkit::UiWindow> options = OpenOptionsWindow().lock()) options->Close(options->Result());
}

gboolean EndSession(gpointer loop) {
  static_cast<TrayMessageLoop*>(loop)->Send(kWmEndSession, 1, 0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

TrayParts GtkTrayParts() {
  TrayParts parts;
  parts.openDisplay = [] {
    // The tray runs on X11; without a display GTK fails here at once.
    gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr) != FALSE;
  };
  parts.makeSpinner = [] { return std::make_unique<SpinnerWindow>(); };
  parts.makeIcon = [](ITrayHost& host) {
    const std::string folder = ProgramFolder();
    // The Options window lives on this thread: it turns the loop until it
    // closes, the icon and the spinner with it.
    return std::make_unique<TrayIcon>(
        host, folder + "/icons", folder,
        [folder] {
          Options options(DaemonMainDataFolder(folder));
          OpenOptionsWindow() = options.Window();
          return options.Run();
        },
        &CloseOpenOptionsWindow);
  };
  parts.watchSession = [](TrayMessageLoop& loop) {
    g_unix_signal_add(SIGTERM, &EndSession, &loop);
    g_unix_signal_add(SIGHUP, &EndSession, &loop);
  };
  return parts;
}

}  // namespace systray
