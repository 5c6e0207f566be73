// The script runtime: one JavaScriptCore context on one engine thread. Two kinds of bundle run
// on it: a React Native bundle made by Metro, which sets up React Native's bridge
// (bridge/react_bridge.h) and from then on hears from native code through it; and a plain
// script, which uses the globals of the runtime's prelude (NativeModules, AppRegistry,
// Linking, DeviceEventEmitter and NativeEventEmitter, console, timers, queueMicrotask). Both
// sets of globals are there before a bundle runs; what the bundle sets up decides.
//
// Threads: every engine call happens on the runtime's own engine thread, which runs posted
// jobs one at a time (promise reactions run when each job's engine call returns; completions
// of native methods that are queued together run as one such call, their reactions after
// all of them). Native calls that one job makes reach their modules' queues when that job
// is done. Native modules never touch a script value: their callbacks and promise
// settlements post a job back to the engine thread. All public members are safe from any
// thread except flush(), which must not be called from the engine thread.
//
// The engine thread has a GLib main context of its own (pushed as its thread default before
// the engine starts), so what the engine library schedules never reaches the application
// loop's context on the main thread.
//
// Errors in scripts (syntax errors, uncaught exceptions, unhandled promise rejections) are
// written to the system log with message, source and line; the runtime keeps running.
//
// Inside: engine.h has the job queue and the engine thread's state, native_functions.h the
// native object the prelude (prelude.js) builds the globals on, bundle_loader.h the loading
// of bundles.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/status.h"
#include "script_bridge/module_registry.h"

namespace vexari::runtime {

struct BridgeContext;

class ScriptRuntime {
 public:
  // Starts the engine thread with NativeModules for every module of `registry`.
  // `launchOptions` (a map or null) gives Linking.getInitialURL() its link. `context` (made
  // here when not given) is handed to the registry's BridgeModules.
  ScriptRuntime(std::shared_ptr<const script_bridge::ModuleRegistry> registry, script_bridge::Value launchOptions,
                std::shared_ptr<BridgeContext> context = nullptr);
  // Stops the engine thread. Settlements that arrive later are dropped.
  ~ScriptRuntime();
  ScriptRuntime(const ScriptRuntime&) = delete;
  ScriptRuntime& operator=(const ScriptRuntime&) = delete;

  // Loads the bundle at `bundleURL` (file://, http:// or https://), runs it, then starts the
  // application registered as `appKey` with `initialProps`. A load that fails (or no URL) is
  // one log line naming the path or address; nothing is run then, and `onLoadFailed` (when
  // given) is called with the failure after that line: on the loader's queue, or at once
  // when there is no URL.
  using LoadFailureHandler = std::function<void(const platform::Status&)>;
  void loadAndRun(const std::optional<std::string>& bundleURL, std::string appKey, script_bridge::Value initialProps,
                  LoadFailureHandler onLoadFailed = nullptr);

  // Runs `source` as a script named `sourceURL` (for error messages).
  void evaluate(std::string source, std::string sourceURL);

  // Calls AppRegistry.runApplication(appKey, {rootTag: 1, initialProps}): through React
  // Native's bridge when the bundle set it up, else the prelude's AppRegistry.
  void runApplication(std::string appKey, script_bridge::Value initialProps);

  // The native-to-script event channel: calls every script listener of the event `name`
  // (DeviceEventEmitter.addListener) with `body`, in the order the events were emitted.
  // Linking's 'url' events ({url}) and every module's sendEventWithName come this way.
  void emit(std::string name, script_bridge::Value body);

  // Waits until the engine thread has run every job posted before this call (and the
  // promise reactions they caused).
  void flush();

  // Script promises and callbacks still waiting for their native side (engine thread's
  // count, read through a job).
  std::size_t pendingCompletions();

  struct Core;  // the engine thread's shared state and job queue; defined in engine.h

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vexari::runtime
