// Picture 101, the tray's icon: the launcher's ring mark on a rounded slate
// square, drawn with cairo at any size. The icon folder holds it as a
// 256-pixel PNG (written at build time by lumivane_icon, installed with the
// program); balloons carry it as image data.
#pragma once

#include <string>

#include "systray/spinner_art.h"

namespace systray {

constexpr int kIconPicture = 101;
constexpr int kIconPictureSize = 256;
// The icon's name in the icon folder: "<name>.png".
constexpr const char* kIconName = "vantorix-launcher";

// A new square surface of `size` pixels holding the icon; null when cairo
// cannot make it.
CairoSurface DrawIconPicture(int size);

// Writes the icon at kIconPictureSize as a PNG file; false on failure.
bool WriteIconPng(const std::string& path);

}  // namespace systray
