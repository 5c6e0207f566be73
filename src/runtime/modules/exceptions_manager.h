// ExceptionsManager: the JavaScript errors React Native's error handling reports. Each is
// written to the system log, its message first ("JavaScript error: …", or "fatal JavaScript
// error: …" for one that stops the script) and then its stack, one frame a line. Where the app
// has a window and the bundle is a development bundle, the error is also shown there, with a
// button that loads the bundle again. A fatal error in a production bundle ends the app with
// status 1, as a release build of the phone app ends; in a development bundle the app goes on.
//
// Threads: the methods run on the module's own queue; the window's part on the main thread.
#pragma once

#include "runtime/bridge/bridge_context.h"
#include "script_bridge/native_module.h"

namespace vexari::runtime {

class ExceptionsManager : public script_bridge::NativeModule, public BridgeModule {
 public:
  static constexpr int kFatalExitStatus = 1;

  static std::string moduleName() { return ""; }
  static bool requiresMainQueueSetup() { return false; }
  static std::vector<script_bridge::MethodDescriptor> exportedMethods();
  void setBridgeContext(const std::shared_ptr<BridgeContext>& context) override {
    if (!context_) context_ = context;
  }

  // {message, stack: [{methodName, file, lineNumber, column}], isFatal, ...}
  void reportException(script_bridge::Value data);
  void reportFatalException(std::optional<std::string> message, script_bridge::Value stack,
                            std::optional<double> exceptionId);
  void reportSoftException(std::optional<std::string> message, script_bridge::Value stack,
                           std::optional<double> exceptionId);
  void updateExceptionMessage(std::optional<std::string>, script_bridge::Value, std::optional<double>) {}
  void dismissRedbox() {}

 private:
  void report(const std::string& message, const script_bridge::Value& stack, bool fatal);
  std::shared_ptr<BridgeContext> context_;
};

}  // namespace vexari::runtime
