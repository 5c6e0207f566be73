// UIWindow: the app's window, with its root view controller. Made key and visible, it is shown
// by the window system in use (a real window with a display); it goes away with the object.
//
// Threads: main thread only, as on the phone platform; callers on other threads hop to
// DispatchQueue::main() first.
#pragma once

#include <memory>

#include "platform/app/ui_geometry.h"
#include "platform/app/ui_view_controller.h"

namespace vexari::platform {

class UIWindow {
 public:
  // Posted (sender: the window) after the window system changed a shown window's size; user
  // info {"width", "height"} in points.
  static constexpr const char* kFrameDidChangeNotification = "VexariWindowFrameDidChangeNotification";

  explicit UIWindow(Rect frame) : frame(frame) {}
  // The window system's report of a new size (the person resized the window).
  void setFrame(Rect newFrame);
  ~UIWindow();
  UIWindow(const UIWindow&) = delete;
  UIWindow& operator=(const UIWindow&) = delete;
  Rect frame;
  std::shared_ptr<UIViewController> rootViewController;
  void makeKeyAndVisible();
  bool isKeyWindow() const;
  bool hidden = true;
};

}  // namespace vexari::platform
