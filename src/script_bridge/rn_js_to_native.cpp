#include "script_bridge/rn_js_to_native.h"

#include <exception>

#include "platform/dispatch.h"
#include "platform/system_log.h"
#include "platform/ui.h"

namespace vexari {

VEXARI_EXPORT_MODULE(RNJSToNative)

std::vector<bridge::MethodDescriptor> RNJSToNative::exportedMethods() {
  using bridge::exportMethod;
  return {
      exportMethod("updateApp", "url:(string)url resolver:(resolve)resolve rejecter:(reject)reject",
                   &RNJSToNative::url),
      exportMethod("changeAppIconWithName",
                   "iconName:(string)iconName iconNameresolver:(resolve)resolve rejecter:(reject)reject",
                   &RNJSToNative::iconName),
      exportMethod("iosChat", "chatInfos:(map)chatInfos resolver:(resolve)resolve rejecter:(reject)reject",
                   &RNJSToNative::chatInfos),
      exportMethod("iosEvent", "eventInfos:(map)eventInfos resolver:(resolve)resolve rejecter:(reject)reject",
                   &RNJSToNative::eventInfos),
      exportMethod("pushLiveListVc", "resolver:(resolve)resolve rejecter:(reject)reject", &RNJSToNative::resolver),
      exportMethod("setupLiveData", "infos:(map)infos resolver:(resolve)resolve rejecter:(reject)reject",
                   &RNJSToNative::infos),
  };
}

// The resolve and reject handles are not captured by the main-queue work: dropping them
// here lets the runtime release the script side of the promise, which stays pending.

void RNJSToNative::url(std::optional<std::string> url, bridge::Resolve, bridge::Reject) {
  platform::DispatchQueue::main()->async([url = std::move(url)] {
    try {
      // A text the URL parser does not take gives no URL, and no URL opens nothing. Whether
      // the link opened is not looked at.
      if (!url) return;
      if (auto parsed = platform::URLWithString(*url)) platform::Application::shared().openURL(*parsed);
    } catch (const std::exception&) {
      // The platform's exceptions are dropped without a word; the application goes on.
    }
  });
}

void RNJSToNative::iconName(std::optional<std::string> iconName, bridge::Resolve, bridge::Reject) {
  platform::DispatchQueue::main()->async([name = std::move(iconName)] {
    try {
      auto& app = platform::Application::shared();
      if (!app.supportsAlternateIcons()) {
        platform::SystemLog::write("不支持app图片更换");
        return;
      }
      // Never the primary icon: an empty or missing name selects the default alternate.
      const std::string chosen = name && !name->empty() ? *name : kDefaultIconName;
      app.setAlternateIconName(chosen, [](std::optional<std::string> error) {
        if (error) platform::SystemLog::write("更换app图标发生错误了: " + *error);
      });
    } catch (const std::exception&) {
      // As above.
    }
  });
}

void RNJSToNative::chatInfos(bridge::Value, bridge::Resolve, bridge::Reject) {}

void RNJSToNative::eventInfos(bridge::Value, bridge::Resolve, bridge::Reject) {}

void RNJSToNative::resolver(bridge::Resolve, bridge::Reject) {}

void RNJSToNative::infos(bridge::Value, bridge::Resolve, bridge::Reject) {}

}  // namespace vexari
