// Dialog units: sizes of margins, spacings and default control sizes that
// follow the window's interface font. A vertical unit is an eighth of the
// font's height (ascent + descent), a horizontal unit a quarter of its
// average character width, which is measured on the 52 Latin letters.
#pragma once

#include <string_view>

namespace toolkit {

// What the conversions need to know of a font: its height in pixels (ascent
// + descent, whole pixels) and the width in pixels of a line of text.
class FontMetrics {
 public:
  virtual ~FontMetrics() = default;
  virtual int TextHeight() const = 0;
  virtual int TextWidth(std::string_view text) const = 0;
};

// The text whose width gives the average character width.
inline constexpr std::string_view kAverageWidthLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The average character width: ((w / 26) + 1) / 2 for the width w of the 52
// letters, every division truncating toward zero.
int AverageCharWidth(const FontMetrics& font);

// n horizontal dialog units in pixels: n * average / 4.
int DluToPixelsX(const FontMetrics& font, int n);

// n vertical dialog units in pixels: n * height / 8.
int DluToPixelsY(const FontMetrics& font, int n);

}  // namespace toolkit
