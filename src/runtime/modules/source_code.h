// SourceCode: where the running bundle came from, `scriptURL` (a file:// URL beside which
// the bundle's assets lie, or the development server's address), so that the script resolves
// its assets there.
//
// Threads: constants only.
#pragma once

#include "runtime/bridge/bridge_context.h"
#include "script_bridge/native_module.h"

namespace vexari::runtime {

class SourceCode : public script_bridge::NativeModule, public BridgeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods() { return {}; }

  void setBridgeContext(const std::shared_ptr<BridgeContext>& context) override {
    if (!context_) context_ = context;
  }
  script_bridge::Value constantsToExport() override {
    return script_bridge::Value{
        {"scriptURL", context_ && context_->bundleURL ? script_bridge::Value(*context_->bundleURL) : nullptr}};
  }

 private:
  std::shared_ptr<BridgeContext> context_;
};

}  // namespace vexari::runtime
