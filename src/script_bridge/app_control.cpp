#include "script_bridge/app_control.h"

#include <exception>

#include "platform/app/ui.h"
#include "platform/foundation/system_log.h"
#include "platform/threads/dispatch_queue.h"

namespace vexari::script_bridge {

VEXARI_EXPORT_MODULE(RNJSToNative)

// Every entry point takes whatever a script passes, and none throws at the call site: what is
// not a text counts as no text (no link to open; the default icon), and the reserved entry
// points ignore what they get.
std::vector<script_bridge::MethodDescriptor> RNJSToNative::exportedMethods() {
  using script_bridge::exportMethodAcceptingAnyArguments;
  return {
      exportMethodAcceptingAnyArguments(
          "updateApp", "url:(string)url resolver:(resolve)resolve rejecter:(reject)reject", &RNJSToNative::url),
      exportMethodAcceptingAnyArguments(
          "changeAppIconWithName",
          "iconName:(string)iconName iconNameresolver:(resolve)resolve rejecter:(reject)reject",
          &RNJSToNative::iconName),
      exportMethodAcceptingAnyArguments("iosChat",
                                        "chatInfos:(map)chatInfos resolver:(resolve)resolve rejecter:(reject)reject",
                                        &RNJSToNative::chatInfos),
      exportMethodAcceptingAnyArguments("iosEvent",
                                        "eventInfos:(map)eventInfos resolver:(resolve)resolve rejecter:(reject)reject",
                                        &RNJSToNative::eventInfos),
      exportMethodAcceptingAnyArguments("pushLiveListVc", "resolver:(resolve)resolve rejecter:(reject)reject",
                                        &RNJSToNative::resolver),
      exportMethodAcceptingAnyArguments(
          "setupLiveData", "infos:(map)infos resolver:(resolve)resolve rejecter:(reject)reject", &RNJSToNative::infos),
  };
}

// The resolve and reject handles are not captured by the main-queue work: dropping them
// here lets the runtime release the script side of the promise, which stays pending.

void RNJSToNative::url(std::optional<std::string> url, script_bridge::Resolve, script_bridge::Reject) {
  platform::DispatchQueue::main()->async([url = std::move(url)] {
    try {
      // No URL opens nothing, and openURL refuses a text that is not a strictly well-formed
      // absolute URL. Whether the link opened is not looked at.
      if (!url) return;
      platform::UIApplication::shared().openURL(*url);
    } catch (const std::exception&) {
      // The platform's exceptions are dropped without a word; the application goes on.
    }
  });
}

void RNJSToNative::iconName(std::optional<std::string> iconName, script_bridge::Resolve, script_bridge::Reject) {
  platform::DispatchQueue::main()->async([name = std::move(iconName)] {
    try {
      auto& app = platform::UIApplication::shared();
      if (!app.supportsAlternateIcons()) {
        platform::SystemLog::write("不支持app图片更换");
        return;
      }
      // Never the primary icon: an empty or missing name selects the default alternate.
      const std::string chosen = name && !name->empty() ? *name : kDefaultIconName;
      app.setAlternateIconName(chosen, [](const platform::Status& outcome) {
        if (!outcome.ok()) platform::SystemLog::write("更换app图标发生错误了: " + outcome.message());
      });
    } catch (const std::exception&) {
      // As above.
    }
  });
}

void RNJSToNative::chatInfos(script_bridge::Value, script_bridge::Resolve, script_bridge::Reject) {}

void RNJSToNative::eventInfos(script_bridge::Value, script_bridge::Resolve, script_bridge::Reject) {}

void RNJSToNative::resolver(script_bridge::Resolve, script_bridge::Reject) {}

void RNJSToNative::infos(script_bridge::Value, script_bridge::Resolve, script_bridge::Reject) {}

}  // namespace vexari::script_bridge
