// A spacer: no control, a minimum size given in dialog units and turned into
// pixels with the window's font when the item is created.
#pragma once

#include <memory>

#include "systray/toolkit/native_widget.h"

namespace toolkit {

class EmptyItem : public NativeWidget {
 public:
  static std::shared_ptr<EmptyItem> Make(int width, int height);

  void Create() override;
  void OnDestroy() override {}
  std::string_view KindName() const override { return "EmptyItem"; }

 private:
  EmptyItem(int width, int height);
  // The size as given, in dialog units: every Create converts from these, so
  // an item created again (moved to another layout) keeps its size.
  int widthDlu_;
  int heightDlu_;
};

}  // namespace toolkit
