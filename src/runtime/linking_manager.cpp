/*
 * Turns the two ways a link reaches the application into one notification, kOpenURLNotification
 * with user info {"url": text}, posted on the main thread for its observers; the source
 * application, annotation and restoration handler are not used.
 */
#include "runtime/linking_manager.h"

#include "platform/foundation/notification_center.h"
#include "platform/threads/thread_checks.h"

namespace vexari::runtime {

bool LinkingManager::applicationOpenURLSourceApplicationAnnotation(platform::UIApplication&, const std::string& url,
                                                                   const std::optional<std::string>&,
                                                                   const script_bridge::Value&) {
  VEXARI_CHECK_MAIN_THREAD();
  platform::NotificationCenter::defaultCenter().post(kOpenURLNotification, nullptr, {{"url", url}});
  return true;
}

// Only an activity that carries a web page address posts anything, yet true is returned either way
// and the restoration handler is never called.
bool LinkingManager::applicationContinueUserActivityRestorationHandler(
    platform::UIApplication&, const platform::UserActivity& userActivity,
    const platform::UIApplicationDelegate::RestorationHandler&) {
  VEXARI_CHECK_MAIN_THREAD();
  if (userActivity.webpageURL) {
    platform::NotificationCenter::defaultCenter().post(kOpenURLNotification, nullptr,
                                                       {{"url", *userActivity.webpageURL}});
  }
  return true;
}

}  // namespace vexari::runtime
