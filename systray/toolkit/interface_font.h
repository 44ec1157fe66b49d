// The metrics of the window's interface font, measured with Pango on the
// screen's resolution: the height is ascent + descent, each in whole pixels
// (as a text metric's height is), and text widths are those of one laid-out
// line.
#pragma once

#include <string>

#include "systray/toolkit/dialog_units.h"

typedef struct _PangoContext PangoContext;
typedef struct _PangoFontDescription PangoFontDescription;

namespace toolkit {

class InterfaceFontMetrics : public FontMetrics {
 public:
  // Takes its own reference to the context and a copy of the font.
  InterfaceFontMetrics(PangoContext* context, const PangoFontDescription* font);
  ~InterfaceFontMetrics() override;
  InterfaceFontMetrics(const InterfaceFontMetrics&) = delete;
  InterfaceFontMetrics& operator=(const InterfaceFontMetrics&) = delete;

  int TextHeight() const override { return height_; }
  int TextWidth(std::string_view text) const override;

 private:
  PangoContext* context_;
  PangoFontDescription* font_;
  int height_ = 0;
};

// The desktop's interface font: GTK's "gtk-font-name" setting (the theme's
// or the settings daemon's), "Sans 10" when there is none. The caller frees
// it with pango_font_description_free.
PangoFontDescription* InterfaceFont();

}  // namespace toolkit
