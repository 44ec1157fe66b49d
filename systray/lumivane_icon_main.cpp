// lumivane_icon: writes the tray's icon as a PNG file (a build step; the
// file is installed beside the tray program).
#include <cstdio>

#include "systray/icon_art.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumivane_icon <file.png>\n");
    return 2;
  }
  return systray::WriteIconPng(argv[1]) ? 0 : 1;
}
