// Lumivane: the tray program of a user's desktop session.
#include <string>
#include <vector>

#include "systray/tray_gtk.h"

int main(int argc, char** argv) {
  return systray::WinMain(std::vector<std::string>(argv + 1, argv + argc), systray::GtkTrayParts());
}
