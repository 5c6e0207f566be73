// RNConstant: two fixed distribution constants for scripts, "channel" and "via". No methods,
// no state. Its method queue is a new serial queue labelled "com.kavsa_app" on every call.
#pragma once

#include "script_bridge/native_module.h"

namespace vexari::script_bridge {

class RNConstant : public script_bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods() { return {}; }

  std::shared_ptr<platform::DispatchQueue> methodQueue() override;
  script_bridge::Value constantsToExport() override;
};

}  // namespace vexari::script_bridge
