/*
 * Exports the Linking calls to the script and answers them from the launch options and the
 * application's URL opener. getInitialURL reads context_, which setBridgeContext sets only once,
 * so before that it answers null.
 */
#include "runtime/modules/linking.h"

#include "platform/app/ui.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(LinkingModule)

std::vector<script_bridge::MethodDescriptor> LinkingModule::exportedMethods() {
  using script_bridge::exportMethod;
  // The emitter's methods come first, and the four Linking calls are appended after them.
  auto methods = emitterMethods<LinkingModule>();
  methods.push_back(
      exportMethod("", "getInitialURL:(resolve)resolve reject:(reject)reject", &LinkingModule::getInitialURL));
  methods.push_back(
      exportMethod("", "openURL:(string)url resolve:(resolve)resolve reject:(reject)reject", &LinkingModule::openURL));
  methods.push_back(exportMethod("", "canOpenURL:(string)url resolve:(resolve)resolve reject:(reject)reject",
                                 &LinkingModule::canOpenURL));
  methods.push_back(
      exportMethod("", "openSettings:(resolve)resolve reject:(reject)reject", &LinkingModule::openSettings));
  return methods;
}

void LinkingModule::getInitialURL(script_bridge::Resolve resolve, script_bridge::Reject) {
  script_bridge::Value url = nullptr;
  // url stays null unless launchOptions is an object whose URL key holds a string, so a missing
  // key or a number under it also answers null.
  if (context_ && context_->launchOptions.is_object()) {
    auto it = context_->launchOptions.find(platform::kLaunchOptionsURLKey);
    if (it != context_->launchOptions.end() && it->is_string()) url = *it;
  }
  resolve(url);
}

void LinkingModule::openURL(std::optional<std::string> url, script_bridge::Resolve resolve,
                            script_bridge::Reject reject) {
  // A missing url rejects the same way as a link the opener refuses; the opener is called only
  // when the script passed a string.
  if (url && platform::UIApplication::shared().openURL(*url)) {
    resolve(true);
    return;
  }
  // value_or keeps the message whole when url was absent: it then ends in "Unable to open URL: ".
  reject("E_UNABLE_TO_OPEN_URL", "Unable to open URL: " + url.value_or(""),
         script_bridge::ErrorObject{"LinkingManager", 1, script_bridge::Value::object()});
}

void LinkingModule::canOpenURL(std::optional<std::string> url, script_bridge::Resolve resolve, script_bridge::Reject) {
  // Resolves a plain boolean and never rejects; a missing url answers false.
  resolve(url.has_value() && platform::UIApplication::shared().canOpenURL(*url));
}

void LinkingModule::openSettings(script_bridge::Resolve, script_bridge::Reject reject) {
  // Always rejects with this fixed code, so the script's openSettings promise fails on this
  // desktop.
  reject("E_UNABLE_TO_OPEN_SETTINGS", "This desktop has no settings page for the app",
         script_bridge::ErrorObject{"LinkingManager", 1, script_bridge::Value::object()});
}

}  // namespace vexari::runtime
