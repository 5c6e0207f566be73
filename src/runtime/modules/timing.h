// Timing: the timers of a React Native bundle (JSTimers: setTimeout, setInterval,
// requestAnimationFrame, requestIdleCallback). createTimer(id, duration ms, the script's
// Date.now() when it asked, repeats) sets a timer that the engine fires with
// JSTimers.callTimers([ids]) when due, the time the call spent on its way here counted off its
// duration; deleteTimer(id) takes it away; setSendIdleEvents(on) has the engine offer idle
// time once a frame (JSTimers.callIdleCallbacks) while on.
//
// Threads: the methods run on the engine thread (scriptThreadQueue), where the timer table
// lives.
#pragma once

#include <memory>
#include <optional>

#include "runtime/bridge/bridge_context.h"
#include "script_bridge/native_module.h"

namespace vexari::runtime {

class Timing : public script_bridge::NativeModule, public BridgeModule {
 public:
  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();

  std::shared_ptr<platform::DispatchQueue> methodQueue() override { return scriptThreadQueue(); }
  void setBridgeContext(const std::shared_ptr<BridgeContext>& context) override { context_ = context; }

  void createTimer(std::optional<double> id, std::optional<double> duration, std::optional<double> jsSchedulingTime,
                   std::optional<bool> repeats);
  void deleteTimer(std::optional<double> id);
  void setSendIdleEvents(std::optional<bool> sendIdleEvents);

 private:
  std::shared_ptr<BridgeContext> context_;
};

}  // namespace vexari::runtime
