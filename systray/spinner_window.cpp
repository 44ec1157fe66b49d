/*
 * Shows one picture at a time in a borderless GTK window. The two Draw methods load the picture
 * they need through LoadPngResource, then Present records which part to show, sizes the window and
 * queues a redraw. OnDraw paints that part later, when GTK asks for it, so image_ and sourceX_
 * have to stay valid between the two. Hide drops the picture, and the next Draw call makes it
 * again.
 */
#include "systray/spinner_window.h"

namespace systray {
namespace {

constexpr int kCreationWidth = 238;
constexpr int kCreationHeight = 323;

// The progress bar: track and fill in ARGB, as the pictures' colours.
constexpr int kTrackX = 40;
constexpr int kTrackY = 283;
constexpr int kTrackWidth = 158;
constexpr int kTrackHeight = 10;
constexpr unsigned kTrackColour = 0xFEFFFFFF;
constexpr unsigned kFillColour = 0xFE368EC4;

void FillRectangle(cairo_t* cr, unsigned argb, int x, int y, int width, int height) {
  // Splits 0xAARRGGBB into cairo's 0 to 1 channels; 0xFE368EC4 has red 0x36 and an alpha just
  // below opaque.
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        ((argb >> 24) & 0xFF) / 255.0);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
}

GdkRectangle PrimaryMonitorArea(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor, so the first one is used; with none at all the area
  // stays at the creation size.
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, kCreationWidth, kCreationHeight};
  if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area);
  return area;
}

}  // namespace

SpinnerWindow::SpinnerWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Holds a reference of our own, so window_ stays a valid pointer through gtk_widget_destroy
  // until the destructor's unref.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "Vantorix Launcher");
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
  gtk_widget_set_app_paintable(window_, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(window_);
  // The visual has to be set before the window is realized. It gives the window an alpha channel,
  // which the rounded corners need.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
  gtk_widget_set_size_request(window_, kCreationWidth, kCreationHeight);
  gtk_window_resize(GTK_WINDOW(window_), kCreationWidth, kCreationHeight);
  const GdkRectangle area = PrimaryMonitorArea(window_);
  gtk_window_move(GTK_WINDOW(window_), area.x + area.width / 2 - kCreationWidth,
                  area.y + area.height / 2 - kCreationHeight);
  g_signal_connect(window_, "draw", G_CALLBACK(&SpinnerWindow::OnDraw), this);
  // Closing it from outside hides it; the program ends by its messages.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
}

SpinnerWindow::~SpinnerWindow() {
  ReleaseGdi();
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void SpinnerWindow::Show() {
  if (visible_) return;
  visible_ = true;
  // Centred with the window's creation size, in whole pixels.
  const GdkRectangle area = PrimaryMonitorArea(window_);
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - kCreationWidth) / 2,
                  area.y + (area.height - kCreationHeight) / 2);
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void SpinnerWindow::Hide() {
  if (!visible_) return;
  visible_ = false;
  gtk_widget_hide(window_);
  ReleaseGdi();
}

void SpinnerWindow::ReleaseGdi() {
  image_.reset();
  loadedId_ = 0;
  imageWidth_ = imageHeight_ = 0;
}

bool SpinnerWindow::LoadPngResource(int id) {
  // Keeps a picture that is already loaded, so successive frames of the animation don't redraw the
  // whole strip.
  if (image_ && loadedId_ == id) return true;
  ReleaseGdi();
  image_ = DrawSpinnerPicture(id);
  if (!image_) return false;
  loadedId_ = id;
  imageWidth_ = cairo_image_surface_get_width(image_.get());
  imageHeight_ = cairo_image_surface_get_height(image_.get());
  return true;
}

void SpinnerWindow::DrawProgress(int value) {
  if (!LoadPngResource(kProgressPicture)) return;
  cairo_t* cr = cairo_create(image_.get());
  // The bar is drawn over what the picture holds, so the whole track first.
  FillRectangle(cr, kTrackColour, kTrackX, kTrackY, kTrackWidth, kTrackHeight);
  // Whole pixels, rounded down: 50 gives 79 of the 158, and 33 gives 52. The value is not clamped,
  // so callers keep it within 0 to 100.
  FillRectangle(cr, kFillColour, kTrackX, kTrackY, value * kTrackWidth / 100, kTrackHeight);
  cairo_destroy(cr);
  cairo_surface_flush(image_.get());
  Present(0, imageWidth_, imageHeight_);
}

void SpinnerWindow::DrawAnimationFrame(int index) {
  if (!LoadPngResource(kAnimationPicture)) return;
  // The strip is 7200 wide with 30 frames, so index 3 starts at 720 and shows 240 pixels.
  // Multiplying first keeps the division exact. Indexes run from 0 to 29.
  Present(index * imageWidth_ / kSpinnerFrames, imageWidth_ / kSpinnerFrames, imageHeight_);
}

void SpinnerWindow::Present(int sourceX, int width, int height) {
  sourceX_ = sourceX;
  // The window is not resizable by the user, so the size request has to follow the picture as
  // well.
  gtk_widget_set_size_request(window_, width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  gtk_widget_queue_draw(window_);
}

gboolean SpinnerWindow::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  const auto* spinner = static_cast<SpinnerWindow*>(self);
  // SOURCE replaces the old pixels, alpha included. The default operator would blend each frame
  // over the one before and leave traces in the translucent parts.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (spinner->image_) {
    // Shifting the picture left by sourceX_ brings the wanted frame to the window's left edge; the
    // window's bounds cut off the rest.
    cairo_set_source_surface(cr, spinner->image_.get(), -spinner->sourceX_, 0);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  }
  cairo_paint(cr);
  // TRUE stops GTK's own draw handler from painting over the picture.
  return TRUE;
}

}  // namespace systray
