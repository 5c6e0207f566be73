// The link handler: takes the links the application receives and delivers them to the
// scripts (every live root view's Linking 'url' listeners).
//
// Threads: the main thread, like the delegate callbacks that call it.
#pragma once

#include <optional>
#include <string>

#include "platform/app/ui.h"
#include "script_bridge/native_module.h"

namespace vexari::runtime {

class LinkingManager {
 public:
  // Posted for every delivered link, user info {"url": text}.
  static constexpr const char* kOpenURLNotification = "VexariOpenURLNotification";

  static bool applicationOpenURLSourceApplicationAnnotation(platform::UIApplication& application,
                                                            const std::string& url,
                                                            const std::optional<std::string>& sourceApplication,
                                                            const script_bridge::Value& annotation);
  static bool applicationContinueUserActivityRestorationHandler(
      platform::UIApplication& application, const platform::UserActivity& userActivity,
      const platform::UIApplicationDelegate::RestorationHandler& restorationHandler);
};

}  // namespace vexari::runtime
