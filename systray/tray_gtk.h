// The real parts of the tray program: the display through GTK (X11), the
// GTK spinner window, the end of the session on SIGTERM and SIGHUP.
#pragma once

#include "systray/tray_program.h"

namespace systray {

TrayParts GtkTrayParts();

}  // namespace systray
