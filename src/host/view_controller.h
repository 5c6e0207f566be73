// ViewController: the window's root view controller; its view is the root script view. It
// holds no state of its own and lets the platform hide the home indicator.
//
// Threads: main thread.
#pragma once

#include "platform/app/ui.h"

namespace vexari::host {

class ViewController : public platform::UIViewController {
 public:
  void viewDidLoad() override { platform::UIViewController::viewDidLoad(); }
  void didReceiveMemoryWarning() override { platform::UIViewController::didReceiveMemoryWarning(); }
  bool prefersHomeIndicatorAutoHidden() const override { return true; }
};

}  // namespace vexari::host
