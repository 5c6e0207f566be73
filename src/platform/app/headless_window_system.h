// HeadlessWindowSystem: the UI model without a display. Windows and views exist only as
// objects; a presented alert is printed as a readable block on stderr (and a line when it is
// dismissed); video views play with HeadlessPlayer, which reads the stream at normal speed and
// draws nothing.
//
// Threads: main thread only.
#pragma once

#include "platform/app/window_system.h"

namespace vexari::platform {

class HeadlessWindowSystem : public WindowSystem {
 public:
  const char* name() const override { return "headless"; }
  void showWindow(UIWindow&) override {}
  void closeWindow(UIWindow&) override {}
  void didAddSubview(UIView&, UIView&) override {}
  void willRemoveSubview(UIView&, UIView&) override {}
  void showAlert(UIAlertController& alert) override;
  void hideAlert(UIAlertController& alert) override;
  std::shared_ptr<AVPlayer> makePlayer() override;
};

}  // namespace vexari::platform
