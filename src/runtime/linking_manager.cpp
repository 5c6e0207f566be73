#include "runtime/linking_manager.h"

#include "platform/notification_center.h"

namespace vexari::runtime {

bool LinkingManager::applicationOpenURLSourceApplicationAnnotation(platform::Application&, const std::string& url,
                                                                   const std::optional<std::string>&,
                                                                   const bridge::Value&) {
  platform::NotificationCenter::defaultCenter().post(kOpenURLNotification, nullptr, {{"url", url}});
  return true;
}

bool LinkingManager::applicationContinueUserActivityRestorationHandler(
    platform::Application&, const platform::UserActivity& userActivity,
    const platform::ApplicationDelegate::RestorationHandler&) {
  if (userActivity.webpageURL) {
    platform::NotificationCenter::defaultCenter().post(kOpenURLNotification, nullptr,
                                                       {{"url", *userActivity.webpageURL}});
  }
  return true;
}

}  // namespace vexari::runtime
