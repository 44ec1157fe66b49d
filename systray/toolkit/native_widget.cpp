/*
 * Ties one GTK widget to its item: the widget is put into its parent container, then shown, moved,
 * sized and destroyed through the item. AdoptControl has to come first; before it, and again after
 * Destroy, the handle is null and the calls that act on the widget return without touching GTK.
 */
#include "systray/toolkit/native_widget.h"

#include <algorithm>

#include <gtk/gtk.h>

namespace toolkit {

NativeWidget::~NativeWidget() {
  if (control_) {
    gtk_widget_destroy(control_);
  }
}

void NativeWidget::Show(bool flag) {
  if (!control_) {
    return;
  }
  if (flag) {
    gtk_widget_show(control_);
  } else {
    gtk_widget_hide(control_);
  }
}

void NativeWidget::Destroy() {
  // Runs while the handle is still set, so a subclass can use Control() to unregister itself, as
  // Tab does.
  OnDestroy();
  if (control_) {
    GtkWidget* control = control_;
    // Cleared before the widget goes, so code that runs during the destruction finds no control
    // and the destructor does not destroy it again.
    control_ = nullptr;
    gtk_widget_destroy(control);
  }
}

void NativeWidget::Place(int x, int y, int, int) { SetPosition(x, y); }

void NativeWidget::AdoptControl(NativeHandle control, NativeHandle container) {
  control_ = control;
  if (container && GTK_IS_LAYOUT(container)) {
    gtk_layout_put(GTK_LAYOUT(container), control, x_, y_);
  } else if (container && GTK_IS_CONTAINER(container)) {
    gtk_container_add(GTK_CONTAINER(container), control);
  }
  if (width_ > 0 || height_ > 0) {
    gtk_widget_set_size_request(control, width_, height_);
  }
}

void NativeWidget::MoveControl() { MoveControlTo(x_, y_); }

void NativeWidget::MoveControlTo(int toX, int toY) {
  if (!control_) {
    return;
  }
  GtkWidget* container = gtk_widget_get_parent(control_);
  // Only a GtkLayout keeps x and y for its children; in other containers the move is dropped.
  if (!container || !GTK_IS_LAYOUT(container)) {
    return;
  }
  int x = 0;
  int y = 0;
  gtk_container_child_get(GTK_CONTAINER(container), control_, "x", &x, "y", &y, nullptr);
  if (x != toX || y != toY) {
    gtk_layout_move(GTK_LAYOUT(container), control_, toX, toY);
  }
}

void NativeWidget::SizeControl(int width, int height) {
  if (!control_) {
    return;
  }
  int currentWidth = 0;
  int currentHeight = 0;
  gtk_widget_get_size_request(control_, &currentWidth, &currentHeight);
  if (currentWidth != width || currentHeight != height) {
    gtk_widget_set_size_request(control_, width, height);
  }
}

int NativeWidget::AtLeastGtkHeight(int height) const {
  if (!control_) {
    return height;
  }
  int minimum = 0;
  gtk_widget_get_preferred_height(control_, &minimum, nullptr);
  return std::max(height, minimum);
}

}  // namespace toolkit
