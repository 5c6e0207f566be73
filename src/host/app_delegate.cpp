/*
 * Sets up the app at launch and answers the platform's later calls. Launch starts the
 * network-permission watcher with its alert on, subscribes to the watcher's state-change
 * notification, builds the root script view from the bundle address for kBundleRoot, and puts it
 * in a new window through ViewController. Links, user activities and orientation queries are
 * passed to the runtime's modules, and their answers are returned as they are. The observer token
 * from launch is kept so that the destructor can remove the observer.
 */
#include "host/app_delegate.h"

#include "host/view_controller.h"
#include "platform/app/network_permission_watcher.h"
#include "platform/foundation/system_log.h"
#include "runtime/bundle_url_provider.h"
#include "runtime/linking_manager.h"
#include "runtime/orientation.h"
#include "runtime/root_view.h"

namespace vexari::host {

using platform::NetworkAccessState;
using platform::NetworkPermissionWatcher;

AppDelegate::~AppDelegate() {
  // The observer stays for the life of the process; a delegate that ends before it (in
  // tests, or at the orderly end of the app) takes it away so no notification reaches a
  // destroyed object.
  if (networkObserver_ != 0) platform::NotificationCenter::defaultCenter().removeObserver(networkObserver_);
}

bool AppDelegate::applicationDidFinishLaunchingWithOptions(platform::UIApplication&,
                                                           const LaunchOptions& launchOptions) {
  auto& watcher = NetworkPermissionWatcher::shared();
  watcher.setAlertEnabled(true);
  watcher.start();
  // The observer captures `this` without owning it, so the token must be stored here for the
  // destructor to remove it.
  networkObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      NetworkPermissionWatcher::kStateChangedNotification, nullptr,
      [this](const platform::Notification& note) { networkChanged(note); });

  auto bundleURL = runtime::BundleURLProvider::sharedSettings().jsBundleURLForBundleRoot(kBundleRoot, std::nullopt);
  auto rootView = std::make_shared<runtime::RootView>(bundleURL, kModuleName, nullptr, launchOptions);
  // Opaque white: every RGBA component is 1.0.
  rootView->backgroundColor = platform::Color{1.0, 1.0, 1.0, 1.0};

  window_ = std::make_shared<platform::UIWindow>(platform::UIScreen::main().bounds());
  auto rootViewController = std::make_shared<ViewController>();
  rootViewController->setView(rootView);
  // The root view controller is set before makeKeyAndVisible so that the window shows the script
  // view when it first appears.
  window_->rootViewController = rootViewController;
  window_->makeKeyAndVisible();
  return true;
}

void AppDelegate::networkChanged(const platform::Notification&) {
  // Only the Restricted state is logged; every other state, including a return to allowed access,
  // logs nothing.
  if (NetworkPermissionWatcher::shared().currentState() == NetworkAccessState::Restricted) {
    platform::SystemLog::write("网络权限被关闭");
  }
}

bool AppDelegate::applicationOpenURLSourceApplicationAnnotation(platform::UIApplication& application,
                                                                const std::string& url,
                                                                const std::optional<std::string>& sourceApplication,
                                                                const nlohmann::ordered_json& annotation) {
  // The linking manager's result is returned unchanged, so this method reports whether the URL was
  // handled.
  return runtime::LinkingManager::applicationOpenURLSourceApplicationAnnotation(application, url, sourceApplication,
                                                                                annotation);
}

bool AppDelegate::applicationContinueUserActivityRestorationHandler(platform::UIApplication& application,
                                                                    const platform::UserActivity& userActivity,
                                                                    RestorationHandler restorationHandler) {
  return runtime::LinkingManager::applicationContinueUserActivityRestorationHandler(application, userActivity,
                                                                                    restorationHandler);
}

int AppDelegate::applicationSupportedInterfaceOrientationsForWindow(platform::UIApplication&, platform::UIWindow*) {
  // The orientation module's current value is returned as the mask, with no check against the
  // window.
  return runtime::Orientation::getOrientation();
}

}  // namespace vexari::host
