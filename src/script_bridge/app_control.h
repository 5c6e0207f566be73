// RNJSToNative: how scripts control the application itself. `updateApp` opens an update link
// outside the application; `changeAppIconWithName` switches the alternate application icon
// (the empty or missing name meaning "wdn"); `iosChat`, `iosEvent`, `pushLiveListVc` and
// `setupLiveData` are reserved entry points that accept anything and do nothing.
//
// None of the six promise methods ever resolves or rejects: the script's promise stays
// pending, and what happens is visible only in the system log ("不支持app图片更换" when the
// application has no alternate icons, "更换app图标发生错误了: <error>" when a change fails).
//
// Threads: the module supplies no queue, so its methods run on the serial queue the runtime
// gives it, and it is made on the main thread. The platform work of `updateApp` and
// `changeAppIconWithName` is sent to the main queue and done there, in the order sent; the
// methods return before it runs. The module keeps no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "script_bridge/native_module.h"

namespace vexari::script_bridge {

class RNJSToNative : public script_bridge::NativeModule {
 public:
  static constexpr const char* kDefaultIconName = "wdn";

  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return true; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  // updateApp: opens `url` with the shared application, if it parses as a URL.
  void url(std::optional<std::string> url, script_bridge::Resolve resolve, script_bridge::Reject reject);
  // changeAppIconWithName
  void iconName(std::optional<std::string> iconName, script_bridge::Resolve resolve, script_bridge::Reject reject);
  // iosChat, iosEvent, pushLiveListVc, setupLiveData
  void chatInfos(script_bridge::Value chatInfos, script_bridge::Resolve resolve, script_bridge::Reject reject);
  void eventInfos(script_bridge::Value eventInfos, script_bridge::Resolve resolve, script_bridge::Reject reject);
  void resolver(script_bridge::Resolve resolve, script_bridge::Reject reject);
  void infos(script_bridge::Value infos, script_bridge::Resolve resolve, script_bridge::Reject reject);
};

}  // namespace vexari::script_bridge
