#include "systray/tray_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

#include "systray/spinner_window.h"

// GTK, GLib, fontconfig and their friends keep caches for the life of the
// process and do not free them at exit; those are not leaks of this program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libatk\nleak:libX11.so\nleak:libxkbcommon.so\nleak:libepoxy.so\n";
}

namespace systray {
namespace {

// The icon, its menu, balloons and the Options window are not part of this
// program yet: the window's messages for them do nothing.
class SilentTrayIcon : public ITrayIcon {
 public:
  void AddOrModifyIcon(bool) override {}
  void RemoveTrayIcon() override {}
  void ShowBalloon(const std::string&) override {}
  void ShowContextMenu() override {}
  void CopyPortNumber() override {}
  void OpenPlatform() override {}
  int OpenOptions(bool) override {
    std::fprintf(stderr, "Lumivane: the Options window is not available\n");
    return 1;
  }
};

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
  parts.makeIcon = [](ITrayHost&) { return std::make_unique<SilentTrayIcon>(); };
  parts.watchSession = [](TrayMessageLoop& loop) {
    g_unix_signal_add(SIGTERM, &EndSession, &loop);
    g_unix_signal_add(SIGHUP, &EndSession, &loop);
  };
  return parts;
}

}  // namespace systray
