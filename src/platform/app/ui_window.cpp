/*
 * Ties a window's lifetime and key status to the shared application and the window system in use.
 */
#include "platform/app/ui_window.h"

#include "platform/app/ui_application.h"
#include "platform/app/window_system.h"
#include "platform/foundation/notification_center.h"
#include "platform/threads/thread_checks.h"

namespace vexari::platform {

UIWindow::~UIWindow() {
  // Only a shown window is closed, and a key window clears the application's pointer so it does
  // not keep pointing at this destroyed object.
  if (!hidden) WindowSystem::current().closeWindow(*this);
  if (UIApplication::shared().keyWindow() == this) UIApplication::shared().setKeyWindow(nullptr);
}

void UIWindow::makeKeyAndVisible() {
  VEXARI_CHECK_MAIN_THREAD();
  const bool wasHidden = hidden;
  hidden = false;
  UIApplication::shared().setKeyWindow(this);
  // Only the first call on a hidden window shows it, and later calls just make it key again.
  if (wasHidden) WindowSystem::current().showWindow(*this);
}

void UIWindow::setFrame(Rect newFrame) {
  VEXARI_CHECK_MAIN_THREAD();
  // An unchanged frame posts no notification.
  if (newFrame == frame) return;
  frame = newFrame;
  NotificationCenter::defaultCenter().post(kFrameDidChangeNotification, this,
                                           {{"width", frame.width}, {"height", frame.height}});
}

bool UIWindow::isKeyWindow() const {
  return UIApplication::shared().keyWindow() == this;
}

}  // namespace vexari::platform
