/*
 * Measures text with Pango in the desktop's interface font. The font height is worked out once on
 * construction, while each text width is laid out anew.
 */
#include "systray/toolkit/interface_font.h"

#include <gtk/gtk.h>

namespace toolkit {

InterfaceFontMetrics::InterfaceFontMetrics(PangoContext* context, const PangoFontDescription* font)
    : context_(PANGO_CONTEXT(g_object_ref(context))), font_(pango_font_description_copy(font)) {
  PangoFontMetrics* metrics = pango_context_get_metrics(context_, font_, nullptr);
  // Each part is rounded by itself: an ascent of 12.4 and a descent of 3.4 pixels give 12 + 3 =
  // 15, where rounding the sum would give 16.
  height_ = PANGO_PIXELS(pango_font_metrics_get_ascent(metrics)) + PANGO_PIXELS(pango_font_metrics_get_descent(metrics));
  pango_font_metrics_unref(metrics);
}

InterfaceFontMetrics::~InterfaceFontMetrics() {
  pango_font_description_free(font_);
  g_object_unref(context_);
}

int InterfaceFontMetrics::TextWidth(std::string_view text) const {
  PangoLayout* layout = pango_layout_new(context_);
  pango_layout_set_font_description(layout, font_);
  // The length is passed along because a string_view need not end in a null character.
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  g_object_unref(layout);
  return width;
}

PangoFontDescription* InterfaceFont() {
  gchar* name = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-font-name", &name, nullptr);
  }
  PangoFontDescription* font = pango_font_description_from_string(name && *name ? name : "Sans 10");
  g_free(name);
  return font;
}

}  // namespace toolkit
