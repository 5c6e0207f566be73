// Rectangles and colours of the UI model.
#pragma once

namespace vexari::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Color&) const = default;
  static Color white() { return {1.0, 1.0, 1.0, 1.0}; }
};

}  // namespace vexari::platform
