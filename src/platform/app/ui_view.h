// UIView: what a view controller shows. Here only its frame and background colour.
//
// Threads: main thread only, as on the phone platform; callers on other threads hop to
// DispatchQueue::main() first.
#pragma once

#include <optional>

#include "platform/app/ui_geometry.h"

namespace vexari::platform {

class UIView {
 public:
  virtual ~UIView() = default;
  Rect frame;
  std::optional<Color> backgroundColor;
};

}  // namespace vexari::platform
