// AppDelegate: the application's delegate. At launch it starts the network-permission
// watcher, makes the root script view for the script application "vexari" and puts it in
// the only window through ViewController. While the app runs it hands links and user
// activities to the link handler, answers the allowed orientations from the orientation-lock
// module, and logs when the watcher reports that network access was denied.
//
// Threads: the platform calls every operation on the main thread; networkChanged may be
// called on any thread (it only reads the watcher's state and writes a log line).
#pragma once

#include <memory>

#include "platform/app/ui.h"
#include "platform/foundation/notification_center.h"

namespace vexari::host {

class AppDelegate : public platform::UIApplicationDelegate {
 public:
  // Launch values.
  static constexpr const char* kBundleRoot = "index";
  static constexpr const char* kModuleName = "vexari";

  ~AppDelegate() override;

  bool applicationDidFinishLaunchingWithOptions(platform::UIApplication& application,
                                                const LaunchOptions& launchOptions) override;
  void networkChanged(const platform::Notification& notification);
  bool applicationOpenURLSourceApplicationAnnotation(platform::UIApplication& application, const std::string& url,
                                                     const std::optional<std::string>& sourceApplication,
                                                     const nlohmann::ordered_json& annotation) override;
  bool applicationContinueUserActivityRestorationHandler(platform::UIApplication& application,
                                                         const platform::UserActivity& userActivity,
                                                         RestorationHandler restorationHandler) override;
  int applicationSupportedInterfaceOrientationsForWindow(platform::UIApplication& application,
                                                         platform::UIWindow* window) override;

  const std::shared_ptr<platform::UIWindow>& window() const { return window_; }
  void setWindow(std::shared_ptr<platform::UIWindow> window) { window_ = std::move(window); }

 private:
  std::shared_ptr<platform::UIWindow> window_;
  platform::NotificationCenter::ObserverToken networkObserver_ = 0;
};

}  // namespace vexari::host
