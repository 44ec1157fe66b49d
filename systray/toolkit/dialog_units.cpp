/*
 * Converts dialog units to whole pixels, measuring the given font on each call and keeping nothing
 * between calls.
 */
#include "systray/toolkit/dialog_units.h"

namespace toolkit {

int AverageCharWidth(const FontMetrics& font) {
  const int width = font.TextWidth(kAverageWidthLetters);
  return ((width / 26) + 1) / 2;
}

// Multiplying first keeps the fraction: 50 units at average 7 give 350 / 4 = 87, while 7 / 4 first
// would give 50.
int DluToPixelsX(const FontMetrics& font, int n) { return n * AverageCharWidth(font) / 4; }

int DluToPixelsY(const FontMetrics& font, int n) { return n * font.TextHeight() / 8; }

}  // namespace toolkit
