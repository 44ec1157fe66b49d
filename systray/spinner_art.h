// The pictures of the spinner window, drawn with cairo: 102, the background
// of the progress view (238 by 323), and 103, the animation strip (30 frames
// of 240 by 325 side by side, 7200 by 325). Premultiplied ARGB, as cairo
// keeps image surfaces.
#pragma once

#include <cairo.h>

#include <memory>

namespace systray {

constexpr int kProgressPicture = 102;
constexpr int kAnimationPicture = 103;

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

// A new surface holding picture `id`; null for an unknown id or when cairo
// cannot make the surface.
CairoSurface DrawSpinnerPicture(int id);

}  // namespace systray
