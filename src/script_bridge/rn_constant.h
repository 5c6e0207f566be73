// RNConstant: two fixed distribution constants for scripts, "channel" and "via". No methods,
// no state. Its method queue is a new serial queue labelled "com.kavsa_app" on every call.
#pragma once

#include "script_bridge/native_module.h"

namespace vexari {

class RNConstant : public bridge::NativeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<bridge::MethodDescriptor> exportedMethods() { return {}; }

  std::shared_ptr<platform::DispatchQueue> methodQueue() override;
  bridge::Value constantsToExport() override;
};

}  // namespace vexari
