// UISurfaceView: a view that shows a tree of script-rendered views (native_view.h). The window
// system in use makes its surface (WindowSystem::makeSurface): with a display, a widget in the
// view's place that draws the tree and turns input into touches, scrolls and text; headless,
// a surface that keeps the tree.
//
// Threads: main thread only.
#pragma once

#include <memory>

#include "platform/app/native_view.h"
#include "platform/app/ui_view.h"
#include "platform/app/window_system.h"

namespace vexari::platform {

class UISurfaceView : public UIView {
 public:
  explicit UISurfaceView(Size size) : surface_(WindowSystem::current().makeSurface(size)) {}
  const std::shared_ptr<ViewSurface>& surface() const { return surface_; }

 private:
  std::shared_ptr<ViewSurface> surface_;
};

}  // namespace vexari::platform
