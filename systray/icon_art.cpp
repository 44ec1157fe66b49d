/*
 * Draws the icon as cairo shapes laid out in a square of 256 units and scales them to the wanted
 * size, so one set of coordinates serves every size. WriteIconPng has no drawing of its own: it
 * takes the surface from DrawIconPicture and saves it, and gives false both when there is no
 * surface and when the write fails.
 */
#include "systray/icon_art.h"

namespace systray {

namespace {

struct CairoDeleter {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};

constexpr double kPi = 3.14159265358979323846;

}  // namespace

CairoSurface DrawIconPicture(int size) {
  CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  std::unique_ptr<cairo_t, CairoDeleter> owner(cairo_create(surface.get()));
  cairo_t* cr = owner.get();
  // Maps the 256 units to the surface: at size 64 the factor is 0.25, so the corner radius of 48
  // becomes 12 pixels.
  cairo_scale(cr, size / 256.0, size / 256.0);
  // The slate square with rounded corners, as the spinner's panel.
  const double radius = 48;
  // The arcs run clockwise from the top right corner; cairo links each to the end of the previous
  // one with a straight line, which gives the sides.
  cairo_new_sub_path(cr);
  cairo_arc(cr, 256 - radius, radius, radius, -kPi / 2, 0);
  cairo_arc(cr, 256 - radius, 256 - radius, radius, 0, kPi / 2);
  cairo_arc(cr, radius, 256 - radius, radius, kPi / 2, kPi);
  cairo_arc(cr, radius, radius, radius, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x1F / 255.0, 0x2A / 255.0, 0x36 / 255.0);
  cairo_fill(cr);
  // The mark: a ring in the accent colour around a filled dot.
  cairo_set_source_rgb(cr, 0x36 / 255.0, 0x8E / 255.0, 0xC4 / 255.0);
  cairo_set_line_width(cr, 22);
  cairo_arc(cr, 128, 128, 78, 0, 2 * kPi);
  cairo_stroke(cr);
  cairo_arc(cr, 128, 128, 36, 0, 2 * kPi);
  cairo_fill(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

bool WriteIconPng(const std::string& path) {
  const CairoSurface icon = DrawIconPicture(kIconPictureSize);
  return icon && cairo_surface_write_to_png(icon.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace systray
