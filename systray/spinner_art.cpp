/*
 * Draws the two spinner pictures into new cairo image surfaces. DrawSpinnerPicture picks the
 * painter by id, and both painters start from DrawPanel, which lays down the rounded background
 * and the name. The caller owns the surface it gets, and a null result means an unknown id or a
 * failed allocation.
 */
#include "systray/spinner_art.h"

#include <cmath>

namespace systray {
namespace {

struct CairoDeleter {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;

constexpr double kPi = 3.14159265358979323846;

// A rounded panel in the launcher's dark slate, with the product name.
void DrawPanel(cairo_t* cr, double x, double width, double height) {
  const double radius = 18;
  // Starts without a current point, so no line runs from earlier drawing to the first arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + width - radius, radius, radius, -kPi / 2, 0);
  cairo_arc(cr, x + width - radius, height - radius, radius, 0, kPi / 2);
  cairo_arc(cr, x + radius, height - radius, radius, kPi / 2, kPi);
  cairo_arc(cr, x + radius, radius, radius, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, 0x1F / 255.0, 0x2A / 255.0, 0x36 / 255.0, 0xF2 / 255.0);
  cairo_fill(cr);

  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 17);
  const char* name = "Vantorix Launcher";
  cairo_text_extents_t extents;
  cairo_text_extents(cr, name, &extents);
  // The bearing is the gap between the pen position and the ink, so taking it off centres the
  // visible letters.
  cairo_move_to(cr, x + (width - extents.width) / 2 - extents.x_bearing, 250);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_show_text(cr, name);
  // Showing text leaves a current point behind it; without this the caller's next arc would begin
  // with a line from there.
  cairo_new_path(cr);
}

CairoSurface NewSurface(int width, int height) {
  CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  // Cairo reports failure through an error surface, not a null pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return surface;
}

CairoSurface ProgressPicture() {
  CairoSurface surface = NewSurface(238, 323);
  if (!surface) return nullptr;
  Cairo cr(cairo_create(surface.get()));
  DrawPanel(cr.get(), 0, 238, 323);
  // The mark: a ring in the accent colour around a filled dot.
  cairo_set_source_rgb(cr.get(), 0x36 / 255.0, 0x8E / 255.0, 0xC4 / 255.0);
  cairo_set_line_width(cr.get(), 10);
  cairo_arc(cr.get(), 119, 130, 58, 0, 2 * kPi);
  cairo_stroke(cr.get());
  cairo_arc(cr.get(), 119, 130, 26, 0, 2 * kPi);
  cairo_fill(cr.get());
  return surface;
}

CairoSurface AnimationStrip() {
  constexpr int kFrameWidth = 240;
  constexpr int kFrameHeight = 325;
  constexpr int kFrames = 30;
  CairoSurface surface = NewSurface(kFrameWidth * kFrames, kFrameHeight);
  if (!surface) return nullptr;
  Cairo cr(cairo_create(surface.get()));
  for (int frame = 0; frame < kFrames; ++frame) {
    const double left = frame * kFrameWidth;
    DrawPanel(cr.get(), left, kFrameWidth, kFrameHeight);
    // Twelve dots on a circle; the brightest one turns once a cycle.
    for (int dot = 0; dot < 12; ++dot) {
      // A quarter turn back puts dot 0 at the top; y grows downwards, so the dots run clockwise.
      const double angle = 2 * kPi * dot / 12 - kPi / 2;
      // Each frame moves the pattern by 0.4 dots. At frame 0 dot 11 has phase 11 and full
      // strength; at frame 10 it is dot 3, from (3 - 4 + 24) mod 12. Adding 24 keeps fmod's input
      // positive, as the lowest sum is 12.4. A phase above 11 gives a strength just over 1, which
      // cairo clamps.
      const double phase = std::fmod(dot - frame * 12.0 / kFrames + 24.0, 12.0);
      const double strength = 0.25 + 0.75 * (phase / 11.0);
      cairo_set_source_rgba(cr.get(), 0x36 / 255.0, 0x8E / 255.0, 0xC4 / 255.0, strength);
      cairo_arc(cr.get(), left + 120 + 58 * std::cos(angle), 135 + 58 * std::sin(angle), 9, 0, 2 * kPi);
      cairo_fill(cr.get());
    }
  }
  return surface;
}

}  // namespace

CairoSurface DrawSpinnerPicture(int id) {
  CairoSurface picture;
  if (id == kProgressPicture) picture = ProgressPicture();
  if (id == kAnimationPicture) picture = AnimationStrip();
  if (picture) cairo_surface_flush(picture.get());
  return picture;
}

}  // namespace systray
