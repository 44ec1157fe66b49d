// An item that owns one native control (a GTK widget inside its layout's
// container). The controls fill in Create, OnDestroy and KindName; Show and
// Destroy act on the control here.
#pragma once

#include "systray/toolkit/widget.h"

namespace toolkit {

class NativeWidget : public Widget {
 public:
  // Destroys the native control if it still exists.
  ~NativeWidget() override;
  void Show(bool flag) override;
  // OnDestroy, then the native control goes.
  void Destroy() override;
  void ApplySize() override {}
  void ApplyPosition() override {}
  void ComputeMinSize() override {}
  void Place(int x, int y, int width, int height) override;
  virtual void OnDestroy() = 0;

  NativeHandle Control() const { return control_; }

 protected:
  NativeWidget() = default;
  // Puts a made control into the container at the item's position and size.
  void AdoptControl(NativeHandle control, NativeHandle container);
  // Moves the control to the item's position in its container, and sizes it
  // to the item's size; each only when it changes, so that a fit that places
  // everything where it already is does not make GTK lay the window out again.
  void MoveControl();
  void MoveControlTo(int x, int y);
  void SizeControl(int width, int height);
  // `height`, or the least height GTK will draw the control at when that is
  // more (a theme's padding and borders): a row laid out lower than that
  // would be overdrawn by the control's lower edge.
  int AtLeastGtkHeight(int height) const;

 private:
  NativeHandle control_ = nullptr;
};

}  // namespace toolkit
