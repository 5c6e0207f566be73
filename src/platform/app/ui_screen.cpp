/*
 * Computes the main screen's bounds once, on first use, from a 390 by 844 default or a WxH
 * environment override.
 */
#include "platform/app/ui_screen.h"

#include <cstdio>
#include <cstdlib>

namespace vexari::platform {

const UIScreen& UIScreen::main() {
  static const UIScreen screen = [] {
    UIScreen s;
    s.bounds_ = Rect{0, 0, 390, 844};
    if (const char* size = std::getenv("VEXARI_SCREEN_SIZE")) {
      double w = 0, h = 0;
      // For example, "1280x720" gives 1280 by 720, while "0x720" or "1280" keeps the default.
      if (std::sscanf(size, "%lfx%lf", &w, &h) == 2 && w > 0 && h > 0) s.bounds_ = Rect{0, 0, w, h};
    }
    return s;
  }();
  return screen;
}

}  // namespace vexari::platform
