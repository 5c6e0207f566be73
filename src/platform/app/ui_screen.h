// UIScreen: the screen the app's window is made for.
//
// Threads: main thread only, as on the phone platform; callers on other threads hop to
// DispatchQueue::main() first.
#pragma once

#include "platform/app/ui_geometry.h"

namespace vexari::platform {

class UIScreen {
 public:
  // The main screen: 390 x 844 points unless VEXARI_SCREEN_SIZE ("WxH") says otherwise.
  static const UIScreen& main();
  Rect bounds() const { return bounds_; }

 private:
  Rect bounds_;
};

}  // namespace vexari::platform
