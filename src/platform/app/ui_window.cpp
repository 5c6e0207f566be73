#include "platform/app/ui_window.h"

#include "platform/app/ui_application.h"

namespace vexari::platform {

void UIWindow::makeKeyAndVisible() {
  hidden = false;
  UIApplication::shared().setKeyWindow(this);
}

bool UIWindow::isKeyWindow() const {
  return UIApplication::shared().keyWindow() == this;
}

}  // namespace vexari::platform
