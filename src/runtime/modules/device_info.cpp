/*
 * Gives scripts the window and screen sizes, both built by dimensions(). They arrive once as a
 * constant and again as a didUpdateDimensions event each time the window's frame changes.
 */
#include "runtime/modules/device_info.h"

#include "platform/app/ui.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(DeviceInfo)

namespace {

script_bridge::Value size(const platform::Rect& r) {
  // Scale and font scale are fixed at 1 here.
  return script_bridge::Value{{"width", r.width}, {"height", r.height}, {"scale", 1}, {"fontScale", 1}};
}

}  // namespace

script_bridge::Value DeviceInfo::dimensions() {
  const platform::Rect screen = platform::UIScreen::main().bounds();
  const platform::UIWindow* window = platform::UIApplication::shared().keyWindow();
  // Until some window is key, the window's size is the screen's.
  return script_bridge::Value{{"window", size(window ? window->frame : screen)}, {"screen", size(screen)}};
}

DeviceInfo::DeviceInfo() {
  observer_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::UIWindow::kFrameDidChangeNotification, nullptr, [this](const platform::Notification&) {
        // Posted on the main thread by the window system.
        sendEventWithName("didUpdateDimensions", dimensions());
      });
}

DeviceInfo::~DeviceInfo() {
  // The observer's callback holds this module, so it is removed before the module goes away.
  platform::NotificationCenter::defaultCenter().removeObserver(observer_);
}

script_bridge::Value DeviceInfo::constantsToExport() {
  return script_bridge::Value{{"Dimensions", dimensions()}, {"isIPhoneX_deprecated", false}};
}

}  // namespace vexari::runtime
