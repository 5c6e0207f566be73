/*
 * Reports the application's state to scripts. current() maps the platform state to a name, which
 * is used for the initial constant, for getCurrentAppState and for the appStateDidChange event
 * that each of three observed notifications sends. Observers are added in the constructor and
 * removed in the destructor.
 */
#include "runtime/modules/app_state.h"

#include "platform/app/ui.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(AppState)

std::vector<script_bridge::MethodDescriptor> AppState::exportedMethods() {
  auto methods = emitterMethods<AppState>();
  methods.push_back(
      script_bridge::exportMethod("", "getCurrentAppState:(callback)callback", &AppState::getCurrentAppState));
  return methods;
}

std::string AppState::current() {
  switch (platform::UIApplication::shared().applicationState()) {
    case platform::UIApplication::State::Active:
      return "active";
    case platform::UIApplication::State::Inactive:
      return "inactive";
    case platform::UIApplication::State::Background:
      return "background";
  }
  // Reached only when the state holds a value outside the three listed cases, which is then
  // reported as "active".
  return "active";
}

AppState::AppState() {
  using platform::UIApplication;
  std::size_t i = 0;
  // The three names match the three slots of observers_. The event carries the state read when the
  // notification arrives, not anything taken from the notification.
  for (const char* name : {UIApplication::kDidBecomeActiveNotification, UIApplication::kWillResignActiveNotification,
                           UIApplication::kDidEnterBackgroundNotification}) {
    observers_[i++] =
        platform::NotificationCenter::defaultCenter().addObserver(name, nullptr, [this](const platform::Notification&) {
          sendEventWithName("appStateDidChange", {{"app_state", current()}});
        });
  }
}

AppState::~AppState() {
  // Each callback holds this module, so removing them here stops calls into a destroyed module.
  for (auto token : observers_) platform::NotificationCenter::defaultCenter().removeObserver(token);
}

script_bridge::Value AppState::constantsToExport() {
  return script_bridge::Value{{"initialAppState", current()}};
}

void AppState::getCurrentAppState(script_bridge::Callback callback) {
  callback(script_bridge::Value::array({script_bridge::Value{{"app_state", current()}}}));
}

}  // namespace vexari::runtime
