// DeviceInfo: the sizes React Native's Dimensions reads, {window, screen} each with width,
// height (points), scale and fontScale. The window is the key window's frame (the screen's
// bounds before there is one); when the person resizes it, `didUpdateDimensions` goes to the
// script with the new sizes.
//
// Threads: made on the main thread, where it reads the window and observes its changes; the
// event is sent from there.
#pragma once

#include "platform/foundation/notification_center.h"
#include "script_bridge/native_module.h"

namespace vexari::runtime {

class DeviceInfo : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return true; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods() { return {}; }

  DeviceInfo();
  ~DeviceInfo() override;
  script_bridge::Value constantsToExport() override;

  // {window, screen} as they are now. REQUIRES: the main thread.
  static script_bridge::Value dimensions();

 private:
  platform::NotificationCenter::ObserverToken observer_ = 0;
};

}  // namespace vexari::runtime
