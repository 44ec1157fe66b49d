// The tray program's window: an undecorated GTK window "Vantorix Launcher"
// with an RGBA visual, hidden until the daemon or the helper asks for
// feedback, then shown in the middle of the primary monitor with the busy
// animation (a frame of the strip) or the progress picture with its bar.
//
// The loaded picture is the "memory bitmap": the progress bar is drawn into
// it, and the window shows a part of it (the whole picture, or one frame of
// the strip). Each draw uses the picture it needs: a progress value that
// comes while the animation shows, or a frame while the progress shows,
// loads its own picture instead of drawing on the other one.
#pragma once

#include <gtk/gtk.h>

#include "systray/spinner_art.h"
#include "systray/tray_window.h"

namespace systray {

class SpinnerWindow : public ISpinnerWindow {
 public:
  // Needs an open display. The window is made hidden, 238 by 323.
  SpinnerWindow();
  ~SpinnerWindow() override;
  SpinnerWindow(const SpinnerWindow&) = delete;
  SpinnerWindow& operator=(const SpinnerWindow&) = delete;

  void Show() override;
  void Hide() override;
  void DrawProgress(int value) override;
  void DrawAnimationFrame(int index) override;
  // Frees the loaded picture.
  void ReleaseGdi();

 private:
  bool LoadPngResource(int id);
  void Present(int sourceX, int width, int height);
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);

  GtkWidget* window_ = nullptr;
  bool visible_ = false;
  int loadedId_ = 0;
  CairoSurface image_;
  int imageWidth_ = 0;
  int imageHeight_ = 0;
  int sourceX_ = 0;  // left edge of the part of the picture the window shows
};

}  // namespace systray
