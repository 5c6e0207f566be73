// ViewController: the window's root view controller; its view is the root script view. It
// holds no state of its own and lets the platform hide the home indicator.
//
// Threads: main thread.
#pragma once

#include "platform/ui.h"

namespace vexari {

class ViewController : public platform::ViewController {
 public:
  void viewDidLoad() override { platform::ViewController::viewDidLoad(); }
  void didReceiveMemoryWarning() override { platform::ViewController::didReceiveMemoryWarning(); }
  bool prefersHomeIndicatorAutoHidden() const override { return true; }
};

}  // namespace vexari
