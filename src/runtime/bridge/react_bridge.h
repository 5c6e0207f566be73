// React Native's legacy bridge, as its JavaScript expects a host to be (MessageQueue and
// NativeModules in the react-native package, versions 0.72 to 0.85).
//
// Before a bundle runs, installGlobals() gives the script the module list
// (__fbBatchedBridgeConfig.remoteModuleConfig: [name, constants, methodNames,
// promiseMethodIds, syncMethodIds] per module, a module's id being its index and a method's
// its index in methodNames) and the host functions nativeFlushQueueImmediate,
// nativeCallSyncHook, nativePerformanceNow, nativeLoggingHook and the nativeTrace* hooks.
// After the bundle ran, attach() finds the bundle's __fbBatchedBridge; from then on every
// call into the script goes through it (callFunctionReturnFlushedQueue,
// invokeCallbackAndReturnFlushedQueue, flushedQueue), and the call queue each returns,
// [moduleIDs, methodIDs, params, callID], is read and its calls handed to their modules'
// queues. Callback ids come last in a call's params: one for a callback method, a resolve and
// a reject id for a promise method; a native completion invokes its id once, later, in a job
// of its own, never from inside the reading of a queue.
//
// A call that cannot be made (an unknown module or method id, the wrong number or type of
// arguments, a callback id already waiting for another call, a queue that is not one) is not
// made; the script hears of it through console.error (RCTLog.logToConsole), with the text the
// phone's bridge uses where it has one, and the calls after it in the queue still go.
//
// Threads: the engine thread only.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "script_bridge/module_registry.h"

namespace vexari::runtime {

struct Engine;

// React Native's module list for __fbBatchedBridgeConfig: {remoteModuleConfig: [...]}.
script_bridge::Value reactModuleConfig(const script_bridge::ModuleRegistry& registry);

// Milliseconds on the clock nativePerformanceNow answers (monotonic, fractional).
double performanceNowMs();

class ReactBridge {
 public:
  explicit ReactBridge(Engine& engine) : e_(engine) {}
  ~ReactBridge();
  // Lets go of every script value held. REQUIRES: before the engine's context is released.
  void shutdown();
  ReactBridge(const ReactBridge&) = delete;
  ReactBridge& operator=(const ReactBridge&) = delete;

  // The module list and the host functions (see above), on the context's global object.
  void installGlobals();

  // Looks for the bundle's __fbBatchedBridge and, when it is there, takes the calls the
  // bundle queued while it ran. Answers whether the bundle set React Native's bridge up.
  bool attach();
  bool active() const { return batchedBridge_ != nullptr; }

  // Calls the script module's method with the elements of `args` (a list) and hands over
  // the calls it queued. A script module the bundle did not register is not called.
  void callFunction(const std::string& module, const std::string& method, const script_bridge::Value& args);
  // Takes the calls the script queued outside a call from here (a script evaluated on its own).
  void flushQueue();
  // Calls the script function waiting under `callbackID` with the elements of `args`.
  void invokeCallback(double callbackID, const script_bridge::Value& args);

  // Native completions not yet settled or dropped.
  std::size_t pendingCalls() const { return pendingCalls_; }

  // The host functions' bodies (react_bridge.cpp binds them to the engine thread's bridge).
  JSValueRef flushQueueImmediate(JSContextRef ctx, std::size_t argc, const JSValueRef argv[], JSValueRef* exception);
  JSValueRef callSyncHook(JSContextRef ctx, std::size_t argc, const JSValueRef argv[], JSValueRef* exception);

 private:
  struct CallbackIds {
    double first;
    std::optional<double> second;
  };

  // Hands over the calls of a returned or flushed queue (null: none).
  void handleQueue(JSValueRef queue);
  void readQueue(JSValueRef queue);
  // One call: `params` is the script's list, completion ids included.
  void dispatch(std::size_t moduleID, std::size_t methodID, JSValueRef params, std::vector<bool>& touched);
  std::size_t completionCount(const script_bridge::MethodDescriptor& method, JSObjectRef params, std::size_t given);
  std::optional<CallbackIds> readCallbackIds(JSObjectRef params, std::size_t given, std::size_t completions,
                                             const std::string& where);
  bool readArguments(JSObjectRef params, std::size_t values, const script_bridge::MethodDescriptor& method,
                     const std::string& where, std::vector<script_bridge::Value>& args);
  std::shared_ptr<script_bridge::Completion> completion(CallbackIds ids);
  void settle(CallbackIds ids, const script_bridge::Settlement& s);
  void release(CallbackIds ids);
  // Tells the script (console.error) after the current job.
  void reportToScript(std::string message);
  JSValueRef callBridge(JSObjectRef fn, std::size_t argc, const JSValueRef* argv);
  JSObjectRef bridgeFunction(const char* name);

  Engine& e_;
  JSObjectRef batchedBridge_ = nullptr;  // protected, as are the functions below
  JSObjectRef callFunctionFn_ = nullptr;
  JSObjectRef invokeCallbackFn_ = nullptr;
  JSObjectRef flushedQueueFn_ = nullptr;
  JSObjectRef getCallableModuleFn_ = nullptr;
  bool reading_ = false;                      // a queue is being read
  std::vector<JSValueRef> handedDuringRead_;  // protected queues that came while one was read
  std::set<double> waiting_;                  // callback ids a native completion holds
  std::size_t pendingCalls_ = 0;
};

}  // namespace vexari::runtime
