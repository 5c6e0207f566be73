// LinkingManager: React Native's Linking on this desktop. getInitialURL answers the link the
// app was started with (the launch options' URL, else null); links handed to the running app
// reach the script as `url` events {url} (the root view sends them); openURL hands a link to
// the desktop's opener (xdg-open) and canOpenURL says whether it would take it.
//
// Threads: the methods run on the main queue, where the application's opener lives.
#pragma once

#include "runtime/bridge/bridge_context.h"
#include "runtime/modules/event_emitter_module.h"

namespace vexari::runtime {

class LinkingModule : public EventEmitterModule, public BridgeModule {
 public:
  static std::string moduleName() { return "LinkingManager"; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();
  std::shared_ptr<platform::DispatchQueue> methodQueue() override { return platform::DispatchQueue::main(); }
  void setBridgeContext(const std::shared_ptr<BridgeContext>& context) override {
    if (!context_) context_ = context;
  }

  void getInitialURL(script_bridge::Resolve resolve, script_bridge::Reject reject);
  void openURL(std::optional<std::string> url, script_bridge::Resolve resolve, script_bridge::Reject reject);
  void canOpenURL(std::optional<std::string> url, script_bridge::Resolve resolve, script_bridge::Reject reject);
  void openSettings(script_bridge::Resolve resolve, script_bridge::Reject reject);

 private:
  std::shared_ptr<BridgeContext> context_;
};

}  // namespace vexari::runtime
