// UIApplicationDelegate: what the application tells its delegate, and the launch options and
// user activities it passes.
//
// Threads: main thread only, as on the phone platform; callers on other threads hop to
// DispatchQueue::main() first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app/ui_window.h"

namespace vexari::platform {

struct UserActivity {
  std::string activityType;
  std::optional<std::string> webpageURL;
};

class UIApplication;

// What the application tells its delegate. Every call is on the main thread.
class UIApplicationDelegate {
 public:
  using LaunchOptions = nlohmann::ordered_json;  // a map, or null when there are none
  using RestorationHandler = std::function<void(std::vector<std::string>)>;

  virtual ~UIApplicationDelegate() = default;
  virtual bool applicationDidFinishLaunchingWithOptions(UIApplication& application, const LaunchOptions& options) = 0;
  virtual bool applicationOpenURLSourceApplicationAnnotation(UIApplication&, const std::string& url,
                                                             const std::optional<std::string>& sourceApplication,
                                                             const nlohmann::ordered_json& annotation) {
    return false;
  }
  virtual bool applicationContinueUserActivityRestorationHandler(UIApplication&, const UserActivity&,
                                                                 RestorationHandler) {
    return false;
  }
  // Interface-orientation mask: portrait 2, landscape left 16, landscape right 8.
  virtual int applicationSupportedInterfaceOrientationsForWindow(UIApplication&, UIWindow*) { return 26; }
};

// The launch options' key for the link that started the application.
inline constexpr const char* kLaunchOptionsURLKey = "url";

}  // namespace vexari::platform
