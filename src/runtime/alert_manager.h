// AlertManager: alerts presented by scripts, as the runtime's Alert.alert does it.
//
//   Alert.alert(title, message, [{text, style: 'default' | 'cancel' | 'destructive', onPress}])
//   NativeModules.AlertManager.alertWithArgs({title, message, buttons: [{text, style}]},
//                                            (index) => ...)
//
// alertWithArgs makes an alert controller with the title, the message (either may be absent)
// and one action per button, in order (no buttons: one "OK"), and presents it on the key
// window's root view controller, so it passes through the alert presentation guard like every
// alert. A button's handler calls the callback with the button's index (the prelude's
// Alert.alert then runs its onPress). An alert the guard drops never calls back.
//
// Threads: the module's queue is the main queue (presentation is main-thread work).
#pragma once

#include "script_bridge/native_module.h"

namespace vexari::runtime {

class AlertManager : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return true; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  std::shared_ptr<platform::DispatchQueue> methodQueue() override { return platform::DispatchQueue::main(); }

  void alertWithArgs(script_bridge::Value args, script_bridge::Callback callback);
};

}  // namespace vexari::runtime
