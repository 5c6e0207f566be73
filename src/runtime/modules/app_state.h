// AppState: whether the person is using the app, as React Native's AppState reads it:
// "active", "inactive" or "background" (the window has the focus, is shown without it, or is
// minimised; see UIApplication::State). The initial state is a constant; each change goes to
// the script as `appStateDidChange` {app_state}.
//
// Threads: the methods run on the module's own queue; the state changes arrive on the main
// thread and the event is sent from there.
#pragma once

#include <array>

#include "platform/foundation/notification_center.h"
#include "runtime/modules/event_emitter_module.h"

namespace vexari::runtime {

class AppState : public EventEmitterModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  AppState();
  ~AppState() override;
  script_bridge::Value constantsToExport() override;

  // The state's name now: "active", "inactive" or "background".
  static std::string current();

  // Answers {app_state}. The script passes a second function, for errors, which is never
  // called.
  void getCurrentAppState(script_bridge::Callback callback);

 private:
  std::array<platform::NotificationCenter::ObserverToken, 3> observers_{};
};

}  // namespace vexari::runtime
